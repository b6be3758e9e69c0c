# Run by `cmake --install`: writes the desktop entry with the program's full installed path, so
# that the menus start it whether or not the prefix's bin/ is on PATH. NK_DESKTOP_TEMPLATE and
# NK_DESKTOP_ENTRY (where the filled-in entry is written before it is installed) are set by the
# install rule before this script runs.
set(program "${CMAKE_INSTALL_PREFIX}/bin/nubo-kesk-gui")
if(program MATCHES "[^A-Za-z0-9_./+-]")
  # Quoted as desktop files require: \ " ` $ escaped inside the quotes, and each
  # backslash then doubled for the file's own string escapes.
  string(REGEX REPLACE "([\\\"`$])" "\\\\\\1" program "${program}")
  string(REPLACE "\\" "\\\\" program "${program}")
  set(program "\"${program}\"")
endif()
# A lone % starts a field code.
string(REPLACE "%" "%%" NK_EXEC "${program}")
configure_file("${NK_DESKTOP_TEMPLATE}" "${NK_DESKTOP_ENTRY}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${NK_DESKTOP_ENTRY}")
