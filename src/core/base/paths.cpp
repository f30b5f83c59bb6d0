#include "core/base/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/base/identity.hpp"
#include "core/base/json.hpp"

namespace zbc {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_socket_path = sizeof(sockaddr_un{}.sun_path) - 1;

// Owner, mode and kind of a folder that must be ours alone.
Result<void> check_private_folder(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(fmt::format("open {}", p.string()), os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link, not a folder of this user.", p.string()));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder.", p.string()));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user.", p.string()));
    if ((st.st_mode & 077) != 0) return fail(fmt::format("{} can be opened by other users.", p.string()));
    return {};
}

Result<fs::path> tmp_folder() {
    fs::path p = fmt::format("/tmp/{}-{}", identity::package, ::geteuid());
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("create {}", p.string()), os_error_text(errno));
    if (auto r = check_private_folder(p); !r) return fail(r.error());
    return p;
}

// Short and stable for one data folder, so tests with their own folders never meet.
std::string folder_key(const fs::path& data_folder) {
    std::string text = fs::absolute(data_folder).lexically_normal().string();
    unsigned char hash[8];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
    std::string hex;
    for (unsigned char c : hash) hex += fmt::format("{:02x}", c);
    return hex;
}

}  // namespace

Result<fs::path> data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / identity::app_id;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("No application data folder: HOME is not set.");
    return fs::path(home) / ".local" / "share" / identity::app_id;
}

fs::path frpc_path() {
    if (const char* v = std::getenv("BRIDGE_CONNECT_FRPC")) {
        std::string s(v);
        if (valid_utf8(s) == s) return fs::path(s);
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return "frpc";
    return exe.parent_path() / "frpc";
}

Result<fs::path> runtime_folder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg == '/' && check_private_folder(xdg)) return fs::path(xdg);
    return tmp_folder();
}

Result<InstancePaths> instance_paths(const fs::path& data_folder) {
    auto folder = runtime_folder();
    if (!folder) return fail(folder.error());
    std::string base = fmt::format("{}-{}", identity::package, folder_key(data_folder));
    InstancePaths p{*folder, *folder / (base + ".lock"), *folder / (base + ".sock")};
    if (p.socket.string().size() > max_socket_path) {
        auto tmp = tmp_folder();
        if (!tmp) return fail(tmp.error());
        p = {*tmp, *tmp / (base + ".lock"), *tmp / (base + ".sock")};
    }
    if (p.socket.string().size() > max_socket_path)
        return fail(fmt::format("The instance socket path {} is too long.", p.socket.string()));
    return p;
}

}  // namespace zbc
