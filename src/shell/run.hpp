#pragma once
// The desktop program: the window, the web view, the bridge and the backend in one process.

namespace nk::shell {

// Brings up the window and the backend and runs until the operator quits; ends the process
// itself (without tearing the backend down). A second copy hands over to the first and ends.
void run();

}  // namespace nk::shell
