// The desktop is a module of its own (Qt and its seventy libraries), opened only when the desktop
// starts: the command line and --headless never map it.
#include <filesystem>
#include <iostream>
#include <string>

#include "core/app/app.hpp"
#include "core/base/identity.hpp"
#include "core/base/library.hpp"
#include "core/base/paths.hpp"

namespace zbc {

namespace {

void module_error(const std::string& why) {
    const std::string p(identity::package);
    std::cerr << "error while building " << identity::product << ": " << why << ". Reinstall " << identity::product
              << ", or run `" << p << " --headless` (commands as JSON Lines on standard input and output) or `" << p
              << " --headless --serve` (a background service) to work without a window." << std::endl;
}

}  // namespace

int run_desktop_module(int argc, char** argv) {
    namespace fs = std::filesystem;
    const auto files = desktop_module_files();
    std::string looked;
    for (const auto& f : files) {
        std::error_code ec;
        if (!fs::exists(f, ec)) {
            looked += (looked.empty() ? "" : " and ") + f.string();
            continue;
        }
        auto lib = Library::open({f.string()});
        if (!lib) {
            module_error("its desktop module " + f.string() + " cannot be loaded (" + lib.error().cause + ")");
            return 1;
        }
        auto entry = lib->symbol("zbc_desktop_main");
        if (!entry) {
            module_error("its desktop module " + f.string() + " has no entry (" + entry.error().cause + ")");
            return 1;
        }
        return reinterpret_cast<int (*)(int, char**)>(*entry)(argc, argv);
    }
    module_error("its desktop module is missing (looked for " + (looked.empty() ? std::string("it") : looked) + ")");
    return 1;
}

}  // namespace zbc
