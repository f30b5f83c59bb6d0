// The module's one entry, looked up by name when the program opens it (app/desktop_module.cpp).
#include "desktop.hpp"

extern "C" __attribute__((visibility("default"))) int zbc_desktop_main(int argc, char** argv) {
    return zbc::shell::run_desktop(argc, argv);
}
