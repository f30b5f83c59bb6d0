// Linux: the bundle is the folder of the executable; the new one is unpacked in a private folder beside
// it and the two folders trade places in one renameat2(RENAME_EXCHANGE).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "install.hpp"
#include "install_os.hpp"

namespace zbc::install {

std::string_view platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

fs::path running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

fs::path os::root_of(const fs::path& executable) { return executable.parent_path(); }

fs::path os::marker_in() { return std::string(marker_name); }

// libarchive's secure-extraction checks judge the whole path from the current folder, so the package is
// unpacked with relative names on a thread of its own whose current folder is `dest`: unshare(CLONE_FS)
// gives that thread its own current folder, so no other thread notices.
Result<void> os::unpack(const fs::path& package, const fs::path& dest) {
    Result<void> result;
    std::thread worker([&] {
        if (::unshare(CLONE_FS) != 0 || ::chdir(dest.c_str()) != 0) {
            result = fail("the package cannot be unpacked.", std::strerror(errno));
            return;
        }
        result = unpack_here(package);
    });
    worker.join();
    return result;
}

int os::exchange(const fs::path& a, const fs::path& b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

}  // namespace zbc::install
