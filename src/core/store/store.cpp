#include "core/store/store.hpp"

#include "core/base/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zbc {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<DbKind, std::string_view>, 5> db_kind_names{{
    {DbKind::SqlServer, "sqlserver"},
    {DbKind::MySql, "mysql"},
    {DbKind::Postgres, "postgres"},
    {DbKind::MongoDb, "mongodb"},
    {DbKind::Tcp, "tcp"},
}};

constexpr std::string_view connections_file = "connections.json";
constexpr std::string_view connections_tmp = "connections.json.tmp";

Result<void> os_fail(int err) { return fail(os_error_text(err)); }

// Writes all of `bytes` to `fd`, then flushes it to the disk.
int write_all_and_sync(int fd, std::string_view bytes) {
    if (int err = write_all(fd, bytes); err != 0) return err;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// Makes a finished rename survive a power cut.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Past these a file is not one this program wrote: refused before it is read into memory.
constexpr std::size_t connections_limit = Store::list_limit;
constexpr std::size_t secret_limit = std::size_t{64} << 10;

constexpr std::string_view not_regular_text = "Not a regular file";

// The files each connection has, as prefix and suffix around its id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> per_connection_files{{
    {"frpc-", ".toml"},
    {"frpc-", ".toml.tmp"},
    {"frpc-", ".log"},
    {"frpc-", ".log.1"},
    {"link-", ".secret"},
    {"link-", ".secret.tmp"},
    {"history-", ".jsonl"},
}};

// Opens a file to read without waiting for a FIFO's writer; -1 with `missing` when there is none.
Result<int> open_to_read(const fs::path& path, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return fail(os_error_text(errno));
        missing = true;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(not_regular_text));
    }
    // Reads of a regular file never wait anyway; cleared so none can come back short for it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_whole(const fs::path& path, std::size_t limit, bool& exists) {
    bool missing = false;
    auto opened = open_to_read(path, missing);
    exists = !missing;
    if (!opened) return std::unexpected(opened.error());
    if (missing) return std::string{};
    int fd = *opened;
    std::string out;
    std::array<char, 16384> buf{};
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            return fail(os_error_text(EFBIG));
        }
    }
    ::close(fd);
    return out;
}

// Clears the way for a new file: a link or anything else left at the name is removed, not followed.
int clear_name(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

std::string_view db_kind_text(DbKind k) {
    for (auto [kind, name] : db_kind_names)
        if (kind == k) return name;
    return "tcp";
}

std::optional<DbKind> db_kind_from_text(std::string_view t) {
    for (auto [kind, name] : db_kind_names)
        if (name == t) return kind;
    return std::nullopt;
}

JsonResult<DbKind> read_db_kind(const JsonNode& n) {
    auto s = read_string(n);
    if (!s) return std::unexpected(s.error());
    if (auto k = db_kind_from_text(*s)) return *k;
    return std::unexpected(n.error(
        "unknown variant, expected one of `sqlserver`, `mysql`, `postgres`, `mongodb`, `tcp`"));
}

Json kind_to_json(const Kind& k) {
    Json j = Json::object();
    if (const auto* d = std::get_if<DatabaseKind>(&k)) {
        j["type"] = "database";
        j["port"] = d->port;
        j["db"] = db_kind_text(d->db);
    } else {
        j["type"] = "share";
        j["user"] = std::get<ShareKind>(k).user;
    }
    return j;
}

Json connection_to_json(const Connection& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["kind"] = kind_to_json(c.kind);
    j["customerName"] = c.customerName;
    j["pcName"] = c.pcName;
    j["server"] = c.server;
    j["createdAt"] = format_time(c.createdAt);
    return j;
}

JsonResult<Kind> read_kind(const JsonNode& n) {
    auto f = Fields::of(n);
    if (!f) return std::unexpected(f.error());
    auto type = f->string("type");
    if (!type) return std::unexpected(type.error());
    if (*type == "database") {
        auto port = f->integer<std::uint16_t>("port");
        if (!port) return std::unexpected(port.error());
        DbKind db = DbKind::SqlServer;
        if (const JsonNode* d = f->find("db")) {
            auto k = read_db_kind(*d);
            if (!k) return std::unexpected(k.error());
            db = *k;
        }
        return Kind{DatabaseKind{*port, db}};
    }
    if (*type == "share") {
        auto user = f->string("user");
        if (!user) return std::unexpected(user.error());
        return Kind{ShareKind{std::move(*user)}};
    }
    return std::unexpected((*f->required("type"))->error("unknown variant, expected `database` or `share`"));
}

JsonResult<Connection> read_connection(const JsonNode& n) {
    auto f = Fields::of(n);
    if (!f) return std::unexpected(f.error());
    Connection c;
    auto id = f->string("id");
    if (!id) return std::unexpected(id.error());
    c.id = std::move(*id);
    auto kind = f->required("kind");
    if (!kind) return std::unexpected(kind.error());
    auto k = read_kind(**kind);
    if (!k) return std::unexpected(k.error());
    c.kind = std::move(*k);
    for (auto [key, slot] : {std::pair{"customerName", &c.customerName}, std::pair{"pcName", &c.pcName},
                             std::pair{"server", &c.server}}) {
        auto v = f->string(key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    auto created = f->required("createdAt");
    if (!created) return std::unexpected(created.error());
    auto text = read_string(**created);
    if (!text) return std::unexpected(text.error());
    auto t = parse_time(*text);
    if (!t) return std::unexpected((*created)->error("invalid value: not an RFC 3339 date and time"));
    c.createdAt = *t;
    return c;
}

std::string connections_text(const std::vector<Connection>& list) {
    Json a = Json::array();
    for (const auto& c : list) a.push_back(connection_to_json(c));
    return pretty(a);
}

JsonResult<std::vector<Connection>> read_connections(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (doc->type != JsonNode::Type::Array) return std::unexpected(wrong_type(*doc, "a sequence"));
    std::vector<Connection> out;
    out.reserve(doc->items.size());
    for (const auto& item : doc->items) {
        auto c = read_connection(item);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

struct Store::Parsed {
    std::string text;
    std::vector<Connection> list;
};

struct Store::Cache {
    std::mutex m;
    std::shared_ptr<const Parsed> last;  // guarded by m
};

Store::Store(fs::path folder)
    : folder_(std::move(folder)), changing_(std::make_shared<std::mutex>()), cache_(std::make_shared<Cache>()) {}

Result<Store> Store::open(fs::path folder) {
    std::error_code ec;
    bool existed = fs::is_directory(folder, ec);
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) return fail(fmt::format("create {}", folder.string()), ec.message());
    // The folder holds link secrets: a new one is the user's alone.
    if (!existed) ::chmod(folder.c_str(), 0700);
    return Store(std::move(folder));
}

bool Store::safe_id(std::string_view id) {
    return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

fs::path Store::config_path(std::string_view id) const { return folder_ / fmt::format("frpc-{}.toml", id); }
fs::path Store::log_path(std::string_view id) const { return folder_ / fmt::format("frpc-{}.log", id); }
fs::path Store::old_log_path(std::string_view id) const { return folder_ / fmt::format("frpc-{}.log.1", id); }
fs::path Store::secret_path(std::string_view id) const { return folder_ / fmt::format("link-{}.secret", id); }
fs::path Store::history_path(std::string_view id) const { return folder_ / fmt::format("history-{}.jsonl", id); }

Result<std::vector<Connection>> Store::list_unlocked() const {
    bool exists = false;
    auto text = read_whole(folder_ / connections_file, connections_limit, exists);
    if (!text) return fail("read connections.json", text.error().message);
    if (!exists) return std::vector<Connection>{};
    // The file is read every time, so a change from anywhere is seen; only its parse is kept.
    std::shared_ptr<const Parsed> last;
    {
        std::lock_guard lock(cache_->m);
        last = cache_->last;
    }
    if (last && last->text == *text) return last->list;
    auto list = read_connections(*text);
    if (!list) return fail("read connections.json", list.error().text());
    auto parsed = std::make_shared<const Parsed>(Parsed{std::move(*text), std::move(*list)});
    {
        std::lock_guard lock(cache_->m);
        cache_->last = parsed;
    }
    return parsed->list;
}

Result<std::vector<Connection>> Store::list() const { return list_unlocked(); }

Result<void> Store::save_unlocked(const std::vector<Connection>& list) const {
    std::string text = connections_text(list);
    fs::path tmp = folder_ / connections_tmp;
    if (int e = clear_name(tmp); e != 0) return os_fail(e);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_fail(errno);
    int err = write_all_and_sync(fd, text);
    ::close(fd);
    if (err != 0) return os_fail(err);
    if (::rename(tmp.c_str(), (folder_ / connections_file).c_str()) != 0) return os_fail(errno);
    sync_folder(folder_);
    return {};
}

Result<void> Store::save(const std::vector<Connection>& list) const {
    std::lock_guard lock(*changing_);
    return save_unlocked(list);
}

Result<void> Store::write_private(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    struct stat old {};
    // Only a regular file hands on its mode: a link's target never lends one.
    bool existed = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (int e = clear_name(tmp); e != 0) return fail(fmt::format("write {}", path.string()), os_error_text(e));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("write {}", path.string()), os_error_text(errno));
    // An existing file keeps its permissions; a new one is the owner's alone.
    ::fchmod(fd, existed ? (old.st_mode & 07777) : 0600);
    int err = write_all_and_sync(fd, bytes);
    ::close(fd);
    if (err != 0) {
        ::unlink(tmp.c_str());
        return os_fail(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("write {}", path.string()), os_error_text(e));
    }
    sync_folder(path.parent_path());
    return {};
}

Result<void> Store::add(const Connection& c, std::string_view config, std::optional<std::string_view> secret) const {
    if (!safe_id(c.id)) return fail(fmt::format("write {}", (folder_ / "frpc-.toml").string()), "unsafe connection id");
    std::lock_guard lock(*changing_);
    std::vector<fs::path> written;
    auto undo = [&] {
        for (const auto& p : written) ::unlink(p.c_str());
    };
    fs::path config_file = config_path(c.id);
    if (auto r = write_private(config_file, config); !r) return r;
    written.push_back(config_file);
    if (secret) {
        fs::path secret_file = secret_path(c.id);
        if (auto r = write_private(secret_file, *secret); !r) {
            undo();
            return r;
        }
        written.push_back(secret_file);
    }
    auto list = list_unlocked();
    if (!list) {
        undo();
        return std::unexpected(list.error());
    }
    list->push_back(c);
    if (auto r = save_unlocked(*list); !r) {
        undo();
        return r;
    }
    return {};
}

Result<void> Store::update(const Connection& c) const {
    std::lock_guard lock(*changing_);
    auto list = list_unlocked();
    if (!list) return std::unexpected(list.error());
    for (auto& item : *list)
        if (item.id == c.id) item = c;
    return save_unlocked(*list);
}

Result<void> Store::remove(std::string_view id) const {
    std::lock_guard lock(*changing_);
    auto list = list_unlocked();
    if (!list) return std::unexpected(list.error());
    std::erase_if(*list, [&](const Connection& c) { return c.id == id; });
    if (auto r = save_unlocked(*list); !r) return r;
    if (!safe_id(id)) return {};
    fs::path tmp = config_path(id);
    tmp += ".tmp";
    for (const fs::path& p : {config_path(id), tmp, log_path(id), old_log_path(id), secret_path(id), history_path(id)}) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
    }
    return {};
}

Result<std::vector<std::uint16_t>> Store::ports() const {
    auto stored = list();
    if (!stored) return std::unexpected(stored.error());
    std::vector<std::uint16_t> out;
    for (const auto& c : *stored)
        if (const auto* d = c.database()) out.push_back(d->port);
    return out;
}

Result<std::string> Store::secret(std::string_view id) const {
    if (!safe_id(id)) return fail("read the link secret", "unsafe connection id");
    bool exists = false;
    auto text = read_whole(secret_path(id), secret_limit, exists);
    if (!text || !exists) return fail("read the link secret", text ? "No such file or directory (os error 2)" : text.error().message);
    std::string& s = *text;
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

Result<void> Store::set_config(std::string_view id, std::string_view text) const {
    if (!safe_id(id)) return fail(fmt::format("write {}", (folder_ / "frpc-.toml").string()), "unsafe connection id");
    std::lock_guard lock(*changing_);
    return write_private(config_path(id), text);
}

int Store::open_log(std::string_view id) const {
    if (!safe_id(id)) return -1;
    fs::path p = log_path(id);
    // Appending, so an old task still dying never writes over this attempt's lines.
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 2; ++tries) {
        int fd = ::open(p.c_str(), flags, 0666);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            ::close(fd);
        } else if (errno != ELOOP && errno != ENXIO) {
            return -1;  // ELOOP: a link; ENXIO: a FIFO or socket nobody reads
        }
        if (clear_name(p) != 0) return -1;
    }
    return -1;
}

Result<void> Store::sweep() const {
    std::lock_guard lock(*changing_);
    bool exists = false;
    auto text = read_whole(folder_ / connections_file, connections_limit, exists);
    if (!text) return fail("read connections.json", text.error().message);
    // No list at all may be one moved away for a moment: then nothing is known to be left over.
    if (!exists) return {};
    auto list = read_connections(*text);
    if (!list) return fail("read connections.json", list.error().text());
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (auto [prefix, suffix] : per_connection_files) {
            if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
                continue;
            std::string_view id =
                std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
            if (std::ranges::none_of(*list, [&](const Connection& c) { return c.id == id; }))
                ::unlink(it->path().c_str());
            break;
        }
    }
    return {};
}

void Store::make_private() const {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(folder_.c_str(), st.st_mode & 0700);
}

Result<std::optional<std::string>> Store::read_regular(const fs::path& path, std::size_t limit) {
    bool exists = false;
    auto text = read_whole(path, limit, exists);
    if (!text) return std::unexpected(text.error());
    if (!exists) return std::nullopt;
    return std::move(*text);
}

Result<std::optional<std::string>> Store::read_tail(const fs::path& path, std::size_t most) {
    bool missing = false;
    auto fd = open_to_read(path, missing);
    if (!fd) return std::unexpected(fd.error());
    if (missing) return std::nullopt;
    off_t size = ::lseek(*fd, 0, SEEK_END);
    off_t from = size > static_cast<off_t>(most) ? size - static_cast<off_t>(most) : 0;
    std::string out(static_cast<std::size_t>(std::max<off_t>(size - from, 0)), '\0');
    std::size_t got = 0;
    while (size >= 0 && got < out.size()) {
        ssize_t n = ::pread(*fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(*fd);
    out.resize(got);
    if (from > 0) {
        auto nl = out.find('\n');
        out.erase(0, nl == std::string::npos ? out.size() : nl + 1);  // a line cut by the window
    }
    return out;
}

Result<int> Store::open_regular(const fs::path& path) {
    bool missing = false;
    return open_to_read(path, missing);
}

}  // namespace zbc
