// Linux: the bundle is the folder of the executable; the new one is unpacked in a private folder beside
// it and the two folders trade places in one renameat2(RENAME_EXCHANGE).
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/update/install.hpp"
#include "core/update/install_os.hpp"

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

// unshare(CLONE_FS) gives the thread its own current folder, so no other thread notices the chdir.
int os::chdir_this_thread(const fs::path& dir) {
    return (::unshare(CLONE_FS) != 0 || ::chdir(dir.c_str()) != 0) ? -1 : 0;
}

int os::exchange(const fs::path& a, const fs::path& b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

}  // namespace zbc::install
