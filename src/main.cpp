#include "core/app/app.hpp"
#if defined(ZBC_HAS_SHELL)
#include "shell/desktop.hpp"
#endif

int main(int argc, char** argv) {
#if defined(ZBC_HAS_SHELL)
    return zbc::run(argc, argv, zbc::shell::run_desktop);
#elif defined(ZBC_DESKTOP_MODULE)
    return zbc::run(argc, argv, zbc::run_desktop_module);
#else
    return zbc::run(argc, argv, {});
#endif
}
