#pragma once
// The few things installing does differently on each system (install_linux.cpp, install_mac.mm); the
// rest is shared (install_posix.cpp).
#include <filesystem>

#include "core/base/error.hpp"

namespace zbc::install::os {

namespace fs = std::filesystem;

// The bundle that holds the running executable: its folder on Linux, the .app on macOS.
fs::path root_of(const fs::path& executable);
// Where the marker is inside a bundle.
fs::path marker_in();
// Unpacks the package into `dest` (see unpack_here); shared.
Result<void> unpack(const fs::path& package, const fs::path& dest);
// Gives the calling thread alone `dir` as its current folder; 0 or -1 with errno.
int chdir_this_thread(const fs::path& dir);
// Unpacks a gzip'd tar into the calling thread's current folder, refusing absolute paths, "..",
// writing through symbolic links, hard links and anything but files, folders and symbolic links.
Result<void> unpack_here(const fs::path& package);
// Swaps two folders in one step; 0 or -1 with errno.
int exchange(const fs::path& a, const fs::path& b);

}  // namespace zbc::install::os
