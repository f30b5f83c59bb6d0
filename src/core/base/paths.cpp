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

// Makes `run` inside the data folder, each new folder 0700; gives whether it is there.
bool make_run_folder(const fs::path& data_folder, const fs::path& run) {
    std::error_code ec;
    fs::create_directories(data_folder.parent_path(), ec);
    for (const fs::path& p : {data_folder, run}) ::mkdir(p.c_str(), 0700);
    struct stat st {};
    return ::lstat(run.c_str(), &st) == 0;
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

int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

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

std::vector<fs::path> desktop_module_files() {
    constexpr std::string_view file = "desktop.so";
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    fs::path dir = exe.parent_path();
    return {dir / file, dir.parent_path() / ZBC_MODULE_DIR / file};
}

std::optional<fs::path> runtime_folder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg == '/' && check_private_folder(xdg)) return fs::path(xdg);
    return std::nullopt;
}

Result<InstancePaths> instance_paths(const fs::path& data_folder) {
    std::string base = fmt::format("{}-{}", identity::package, folder_key(data_folder));
    auto keyed = [&](const fs::path& f) { return InstancePaths{f, f / (base + ".lock"), f / (base + ".sock")}; };
    auto fits = [](const InstancePaths& p) { return p.socket.string().size() <= max_socket_path; };
    if (auto xdg = runtime_folder())
        if (InstancePaths p = keyed(*xdg); fits(p)) return p;
    // Without a runtime folder, not a fixed name in /tmp that another user could make first.
    fs::path run = data_folder / "run";
    // One this user cannot make (a data folder not theirs) holds no instance of theirs.
    if (InstancePaths p{run, run / "instance.lock", run / "instance.sock"};
        fits(p) && make_run_folder(data_folder, run)) {
        if (auto r = check_private_folder(run); !r) return fail(r.error());
        return p;
    }
    auto tmp = tmp_folder();
    if (!tmp) return fail(tmp.error());
    InstancePaths p = keyed(*tmp);
    if (!fits(p)) return fail(fmt::format("The instance socket path {} is too long.", p.socket.string()));
    return p;
}

}  // namespace zbc
