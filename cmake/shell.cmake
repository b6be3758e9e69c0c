# The desktop program: GTK 3 + WebKitGTK window around the embedded page.
#   nk_shell_core   the window's parts that need no GTK (assets, manifest, permissions, single
#                   instance, window state)
#   embed-assets    build-time generator of the asset table from the page's build output
#   nk_page_assets  the generated table
#   nubo-kesk-gui   the program
# A fresh clone builds all of it with `make`: the page is installed and built here when needed.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(NK_SHELL_DIR ${CMAKE_SOURCE_DIR}/src/shell)
set(NK_SHELL_CORE_SOURCES
  ${NK_SHELL_DIR}/assets.cpp
  ${NK_SHELL_DIR}/manifest.cpp
  ${NK_SHELL_DIR}/permissions.cpp
  ${NK_SHELL_DIR}/single_instance.cpp
  ${NK_SHELL_DIR}/window_state.cpp)
add_library(nk_shell_core STATIC ${NK_SHELL_CORE_SOURCES})
target_link_libraries(nk_shell_core PUBLIC nk_core PkgConfig::BROTLIDEC OpenSSL::Crypto)

add_executable(embed-assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/main.cpp)
target_link_libraries(embed-assets PRIVATE nk_shell_core PkgConfig::BROTLIENC)

# ---- the page ----
find_program(NK_NPM npm REQUIRED)
set(NK_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
# The same stamp as the Makefile's: whoever installs first, the other sees it done.
set(NK_UI_STAMP ${NK_UI_DIR}/node_modules/.nk-installed)
# npm ci only when node_modules is missing or older than the lock file; an up-to-date tree that
# someone else installed is kept (other builds and test runs may be using it).
add_custom_command(
  OUTPUT ${NK_UI_STAMP}
  COMMAND sh -c "if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then :; else ${NK_NPM} ci --no-audit --no-fund; fi && touch node_modules/.nk-installed"
  WORKING_DIRECTORY ${NK_UI_DIR}
  DEPENDS ${NK_UI_DIR}/package.json ${NK_UI_DIR}/package-lock.json
  COMMENT "Installing the page's dependencies"
  VERBATIM)

file(GLOB_RECURSE NK_UI_SOURCES CONFIGURE_DEPENDS ${NK_UI_DIR}/src/* ${NK_UI_DIR}/public/*)
# Each build folder builds the page into its own folder, so parallel builds never share one.
set(NK_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(NK_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
add_custom_command(
  OUTPUT ${NK_ASSETS_CPP}
  COMMAND ${NK_NPM} run --silent build -- --outDir ${NK_UI_DIST} --emptyOutDir --logLevel warn
  COMMAND embed-assets ${NK_UI_DIST} ${NK_ASSETS_CPP}
  WORKING_DIRECTORY ${NK_UI_DIR}
  DEPENDS ${NK_UI_STAMP} ${NK_UI_SOURCES} ${NK_UI_DIR}/index.html ${NK_UI_DIR}/vite.config.ts
          ${NK_UI_DIR}/tsconfig.json ${NK_UI_DIR}/package.json embed-assets
  COMMENT "Building the page and embedding it"
  VERBATIM)
add_library(nk_page_assets STATIC ${NK_ASSETS_CPP})
target_link_libraries(nk_page_assets PUBLIC nk_shell_core)

# ---- the window icon: icons/32x32.png as raw pixels, so no image loader is needed at run time ----
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(embed-icon ${CMAKE_SOURCE_DIR}/tools/embed_icon/main.cpp)
target_link_libraries(embed-icon PRIVATE PkgConfig::GDK_PIXBUF)
set(NK_ICON_CPP ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
  OUTPUT ${NK_ICON_CPP}
  COMMAND embed-icon ${CMAKE_SOURCE_DIR}/icons/32x32.png ${NK_ICON_CPP}
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/32x32.png embed-icon
  COMMENT "Embedding the window icon"
  VERBATIM)

# ---- the program ----
file(GLOB NK_SHELL_SOURCES CONFIGURE_DEPENDS ${NK_SHELL_DIR}/*.cpp)
list(REMOVE_ITEM NK_SHELL_SOURCES ${NK_SHELL_CORE_SOURCES})
add_executable(nubo-kesk-gui ${CMAKE_SOURCE_DIR}/src/main.cpp ${NK_SHELL_SOURCES} ${NK_ICON_CPP})
target_link_libraries(nubo-kesk-gui PRIVATE nk_page_assets nk_shell_core nk_core
  PkgConfig::WEBKIT PkgConfig::GTK3)

# `cmake --install BUILD --prefix PREFIX`: the program, its desktop entry (named after the
# application identifier) and its icons where a Linux desktop looks for them.
install(TARGETS nubo-kesk-gui RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/kesk.nubo.gui.desktop DESTINATION share/applications)
foreach(size 32x32 128x128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}.png
          DESTINATION share/icons/hicolor/${size}/apps RENAME kesk.nubo.gui.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/128x128@2/apps RENAME kesk.nubo.gui.png)

# ---- tests ----
if(TARGET nk_tests)
  # tests/shell/*_test.cpp are part of nk_tests; they need the GTK-free parts only.
  target_link_libraries(nk_tests PRIVATE nk_shell_core PkgConfig::BROTLIENC)
  target_compile_definitions(nk_tests PRIVATE NK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

if(BUILD_TESTING)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  # End-to-end helpers: ask a window to close the way a window manager does; print a window's
  # icon as the window manager sees it.
  add_executable(nk-x11-close ${CMAKE_SOURCE_DIR}/tests/e2e/x11_close.c)
  target_link_libraries(nk-x11-close PRIVATE PkgConfig::X11)
  add_executable(nk-x11-icon ${CMAKE_SOURCE_DIR}/tests/e2e/x11_icon.c)
  target_link_libraries(nk-x11-icon PRIVATE PkgConfig::X11)

  # The install layout and the desktop entry, checked by the desktop's own validator.
  add_test(NAME Install.LayoutAndDesktopEntry
           COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR})
endif()
