#include "platform/shell/run.hpp"

int main() {
    nk::run();
    return 0;
}
