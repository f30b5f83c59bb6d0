#pragma once
// Where this program keeps and finds things: the data folder, the tunnel program, the runtime folder
// and the instance's lock and socket; and a write that takes every byte.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zbc {

// The per-user data folder: $XDG_DATA_HOME (else ~/.local/share) on Linux, Application Support on
// macOS, joined with the application identifier.
Result<std::filesystem::path> data_folder();

// Writes all of `bytes` to `fd`, again after a signal; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// BRIDGE_CONNECT_FRPC when set and valid text; else "frpc" beside the running executable; else "frpc".
std::filesystem::path frpc_path();

// Where the desktop module may be, in the order looked at: beside the running executable (a bundle, which
// is one folder), then in lib/zelk-bridge-connect/ beside its folder (the build folder, a system install).
std::vector<std::filesystem::path> desktop_module_files();

// $XDG_RUNTIME_DIR when it is an absolute folder of ours that only we can open.
std::optional<std::filesystem::path> runtime_folder();

struct InstancePaths {
    std::filesystem::path folder;  // only the user can open it
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// The lock and socket of the instance for this data folder: in the runtime folder, keyed by the data
// folder's path; else in the data folder's "run" folder (created 0700), which no other user can make
// first. Where the socket's path would be longer than a Unix socket address holds, or that folder cannot
// be made, the next place, then /tmp/zelk-bridge-connect-<uid> (created 0700); if that is too long as
// well, fails.
Result<InstancePaths> instance_paths(const std::filesystem::path& data_folder);

}  // namespace zbc
