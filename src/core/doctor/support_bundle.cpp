// The doctor's support bundle: one tar archive (uncompressed, so that it can be read and searched as
// it is) for the support call. Whatever a secret could hide in goes through the redactor first.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/doctor/doctor.hpp"
#include "core/base/identity.hpp"
#include "core/base/libarchive.hpp"
#include "core/http/http.hpp"
#include "core/doctor/redact.hpp"
#include "core/base/timefmt.hpp"
#include "core/tunnels/tunnel_output.hpp"

namespace zbc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view top = "zelk-bridge-connect-support/";
constexpr std::size_t log_lines = 200;
constexpr std::size_t log_tail_bytes = std::size_t{256} * 1024;
// No file of the data folder is larger unless something else put it there.
constexpr std::size_t read_all_limit = std::size_t{4} << 20;

constexpr std::string_view readme =
    "Zelk Bridge Connect support bundle\n"
    "\n"
    "versions.txt          the program, frpc, the system\n"
    "doctor.txt            the doctor's report, as it printed it\n"
    "doctor.json           the same report as JSON\n"
    "connections.json      the stored connections\n"
    "live.json             the running program's view of them, when it ran\n"
    "config/frpc-ID.toml   each tunnel configuration: only harmless values (addresses, ports, names) kept\n"
    "logs/frpc-ID.log      the last lines of each tunnel log\n"
    "history/history-ID.jsonl  each connection's state changes and database checks (up to 7 days)\n"
    "\n"
    "Link secret files are never included. Known secrets, and any value after a name such as token,\n"
    "secret, password or key, are replaced by [redacted] everywhere.\n";

// The last `n` lines of a file, reading at most its last `log_tail_bytes`.
std::optional<std::string> tail_lines(const fs::path& p, std::size_t n) {
    auto tail = Store::read_tail(p, log_tail_bytes);
    if (!tail || !*tail) return std::nullopt;
    std::string& text = **tail;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t start = text.size(), count = 0;
    while (start > 0 && count < n) {
        auto nl = text.rfind('\n', start - 1);
        ++count;
        if (nl == std::string::npos) {
            start = 0;
            break;
        }
        if (count == n) {
            start = nl + 1;
            break;
        }
        start = nl;
    }
    std::string out = repair_utf8(std::string_view(text).substr(start));
    if (!out.empty()) out += '\n';
    return out;
}

std::string os_release_name() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string v = line.substr(12);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "unknown";
}

std::string archive_version() {
    const auto& lib = libarchive();
    return lib ? lib->version_string() : lib.error().message;
}

std::string versions_text(const DoctorReport& r) {
    utsname u{};
    std::string system = ::uname(&u) == 0 ? fmt::format("{} {} {}", u.sysname, u.release, u.machine) : "unknown";
    return fmt::format("{} {}\nfrpc: {}\nsystem: {}\nos: {}\nlibcurl: {}\nlibarchive: {}\nwritten: {}\n", identity::product,
                       identity::version, r.frpc_version.empty() ? "(no version given)" : r.frpc_version, system,
                       os_release_name(), http::library_version(), archive_version(), format_time(now_utc()));
}

struct Member {
    std::string name;
    std::string text;
};

std::string read_all(const fs::path& p) {
    auto text = Store::read_regular(p, read_all_limit);
    return text && *text ? std::move(**text) : std::string{};
}

std::vector<Member> members(const DoctorReport& r) {
    Redactor red;
    std::vector<Member> out;
    std::vector<std::pair<std::string, fs::path>> configs, logs;
    if (r.folder) {
        for (const auto& c : r.connections) {
            if (!Store::safe_id(c.id)) continue;
            fs::path secret = *r.folder / fmt::format("link-{}.secret", c.id);
            std::string s = read_all(secret);
            red.add_known(s);
            auto b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
            if (b != std::string::npos) red.add_known(std::string_view(s).substr(b, e - b + 1));
            configs.emplace_back(c.id, *r.folder / fmt::format("frpc-{}.toml", c.id));
            logs.emplace_back(c.id, *r.folder / fmt::format("frpc-{}.log", c.id));
        }
        for (const auto& [id, p] : configs)
            for (const auto& s : tunnel_config_secrets(read_all(p))) red.add_known(s);
    }
    out.push_back({"README.txt", std::string(readme)});
    out.push_back({"versions.txt", red.apply(versions_text(r))});
    out.push_back({"doctor.txt", red.apply(report_text(r))});
    out.push_back({"doctor.json", red.apply(report_to_json(r).dump(2) + "\n")});
    out.push_back({"connections.json", red.apply(connections_text(r.connections) + "\n")});
    if (r.live) out.push_back({"live.json", red.apply(r.live->dump(2) + "\n")});
    for (const auto& [id, p] : configs) {
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        out.push_back({fmt::format("config/frpc-{}.toml", id), red.apply(redact_tunnel_config(read_all(p)))});
    }
    for (const auto& [id, entries] : r.histories) {
        if (!Store::safe_id(id)) continue;
        std::string text;
        for (const auto& e : entries) text += compact(history_entry_to_json(e)) + "\n";
        out.push_back({fmt::format("history/history-{}.jsonl", id), red.apply(text)});
    }
    for (const auto& [id, p] : logs) {
        auto tail = tail_lines(p, log_lines);
        if (!tail) continue;
        out.push_back({fmt::format("logs/frpc-{}.log", id), red.apply(*tail)});
    }
    return out;
}

Result<void> write_archive(int fd, const std::vector<Member>& list) {
    const auto& lib = libarchive();
    if (!lib) return fail(lib.error());
    const LibArchive& la = *lib;
    archive* a = la.write_new();
    if (a == nullptr) return fail("could not start the archive");
    auto failed = [&](std::string what) {
        std::string why = la.error_string(a) != nullptr ? la.error_string(a) : "unknown error";
        la.write_free(a);
        return fail(std::move(what), std::move(why));
    };
    if (la.write_set_format_pax_restricted(a) != ARCHIVE_OK || la.write_open_fd(a, fd) != ARCHIVE_OK)
        return failed("could not start the archive");
    const auto now = ::time(nullptr);
    for (const auto& m : list) {
        archive_entry* e = la.entry_new();
        std::string path = std::string(top) + m.name;
        la.entry_set_pathname_utf8(e, path.c_str());
        la.entry_set_filetype(e, AE_IFREG);
        la.entry_set_perm(e, 0600);
        la.entry_set_size(e, static_cast<la_int64_t>(m.text.size()));
        la.entry_set_mtime(e, now, 0);
        bool ok = la.write_header(a, e) == ARCHIVE_OK &&
                  la.write_data(a, m.text.data(), m.text.size()) == static_cast<la_ssize_t>(m.text.size());
        la.entry_free(e);
        if (!ok) return failed("could not write " + m.name);
    }
    if (la.write_close(a) != ARCHIVE_OK) return failed("could not finish the archive");
    la.write_free(a);
    return {};
}

}  // namespace

Result<void> write_bundle(const fs::path& file, const DoctorReport& r) {
    const std::string where = fmt::format("Could not write the support bundle {}", file.string());
    // O_EXCL: an existing file, or a link planted in its place, is never written through.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return fail(fmt::format("{} already exists. The doctor never writes over a file: give a new name.", file.string()));
        return fail(where, os_error_text(errno));
    }
    auto undo = [&](const Error& e) {
        ::close(fd);
        ::unlink(file.c_str());
        return fail(Error{where, e.cause.empty() ? e.message : e.message + ": " + e.cause});
    };
    if (::fchmod(fd, 0600) != 0) return undo(Error{"fchmod", os_error_text(errno)});
    if (auto w = write_archive(fd, members(r)); !w) return undo(w.error());
    if (::fsync(fd) != 0) return undo(Error{"fsync", os_error_text(errno)});
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(file.c_str());
        return fail(where, os_error_text(err));
    }
    return {};
}

}  // namespace zbc
