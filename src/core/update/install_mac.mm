// macOS: the bundle is the .app that holds the executable (Contents/MacOS); the new one is unpacked in a
// private folder beside it and the two trade places in one renamex_np(RENAME_SWAP).
#include <mach-o/dyld.h>
#include <vector>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include "core/update/install.hpp"
#include "core/update/install_os.hpp"

// Per-thread current folder; exported by libSystem since 10.5, without a public declaration.
extern "C" int pthread_chdir_np(const char* path);

namespace zbc::install {

std::string_view platform() {
#if defined(__arm64__) || defined(__aarch64__)
    return "macos-arm64";
#else
    return "macos-x86_64";
#endif
}

fs::path running_executable() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    fs::path exe = fs::canonical(buf.data(), ec);
    return ec ? fs::path() : exe;
}

fs::path os::root_of(const fs::path& executable) {
    // X.app/Contents/MacOS/<executable>
    fs::path app = executable.parent_path().parent_path().parent_path();
    if (app.extension() == ".app" && executable.parent_path().filename() == "MacOS") return app;
    return executable.parent_path();
}

fs::path os::marker_in() { return fs::path("Contents") / "Resources" / std::string(marker_name); }

int os::chdir_this_thread(const fs::path& dir) { return pthread_chdir_np(dir.c_str()) != 0 ? -1 : 0; }

int os::exchange(const fs::path& a, const fs::path& b) { return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP); }

}  // namespace zbc::install
