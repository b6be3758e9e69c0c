/*
 * Runs the shell and returns 0 once it ends.
 */
#include "shell/run.hpp"

int main() {
    nk::shell::run();
    return 0;
}
