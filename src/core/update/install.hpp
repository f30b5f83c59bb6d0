#pragma once
// Replacing the installed program, one file per platform (install_linux.cpp, install_mac.mm).
//
// A bundle is what an update replaces as a whole: on Linux the folder that holds the executable, the
// window executable, frpc and the marker; on macOS the .app. The marker ("bundle.json" in the folder,
// or in Contents/Resources of the .app) names the application, its version and its platform, so a
// build tree or a system install is never taken for a bundle.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/timings.hpp"

namespace zbc::install {

namespace fs = std::filesystem;

inline constexpr std::string_view marker_name = "bundle.json";

// "linux-x86_64", "linux-aarch64", "macos-arm64" or "macos-x86_64".
std::string_view platform();

struct Bundle {
    fs::path root;   // the folder or the .app
    fs::path inner;  // the executable, relative to root
    fs::path work;   // a private folder beside the bundle for downloads and unpacking
};

// The running executable's own path (empty when the system cannot say).
fs::path running_executable();

// The bundle of the running executable, or why this copy cannot update itself.
Result<Bundle> locate(const fs::path& executable);

// Creates the private work folder (0700), empty.
Result<void> prepare(const Bundle& bundle);
// Removes what an earlier update left beside the bundle.
void remove_leftovers(const Bundle& bundle);

// Unpacks the verified package beside the bundle, checks that it is the bundle of `version` for this
// platform and swaps it with the installed one in one step. On failure the installed bundle is as it
// was. `step` is called with the name of each step as it is reached (fault points of test builds).
Result<void> install(const Bundle& bundle, const fs::path& package, std::string_view version,
                     const std::function<void(std::string_view)>& step);

// Puts the previous bundle back after a failed restart.
Result<void> undo(const Bundle& bundle);

// Replaces this process with the bundle's executable and the original arguments. Returns only on
// failure.
Error restart(const Bundle& bundle, const std::vector<std::string>& arguments);

}  // namespace zbc::install
