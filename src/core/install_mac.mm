// macOS: the bundle is the .app that holds the executable (Contents/MacOS); the new one is unpacked in a
// private folder beside it and the two trade places in one renamex_np(RENAME_SWAP).
#include <cerrno>
#include <cstring>
#include <mach-o/dyld.h>
#include <vector>
#include <pthread.h>
#include <stdio.h>
#include <thread>
#include <unistd.h>

#include "install.hpp"
#include "install_os.hpp"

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

// libarchive's secure-extraction checks judge the whole path from the current folder; the package is
// unpacked with relative names on a thread whose own current folder is `dest`.
Result<void> os::unpack(const fs::path& package, const fs::path& dest) {
    Result<void> result;
    std::thread worker([&] {
        if (pthread_chdir_np(dest.c_str()) != 0) {
            result = fail("the package cannot be unpacked.", std::strerror(errno));
            return;
        }
        result = unpack_here(package);
    });
    worker.join();
    return result;
}

int os::exchange(const fs::path& a, const fs::path& b) { return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP); }

}  // namespace zbc::install
