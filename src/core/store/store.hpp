#pragma once
// The connections file and the per-connection files in the data folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"

namespace zbc {

enum class DbKind { SqlServer, MySql, Postgres, MongoDb, Tcp };

std::string_view db_kind_text(DbKind k);                      // "sqlserver", ...
std::optional<DbKind> db_kind_from_text(std::string_view t);  // none for any other text
// Reads a DbKind text node with the reader's errors ("unknown variant `oracle`, ...").
JsonResult<DbKind> read_db_kind(const JsonNode& n);

struct DatabaseKind {
    std::uint16_t port = 0;
    DbKind db = DbKind::SqlServer;
    bool operator==(const DatabaseKind&) const = default;
};
struct ShareKind {
    std::string user;
    bool operator==(const ShareKind&) const = default;
};
using Kind = std::variant<DatabaseKind, ShareKind>;

struct Connection {
    std::string id;
    Kind kind;
    std::string customerName;
    std::string pcName;
    std::string server;
    TimePoint createdAt{};
    bool operator==(const Connection&) const = default;

    [[nodiscard]] const DatabaseKind* database() const { return std::get_if<DatabaseKind>(&kind); }
    [[nodiscard]] const ShareKind* share() const { return std::get_if<ShareKind>(&kind); }
};

Json kind_to_json(const Kind& k);
Json connection_to_json(const Connection& c);
JsonResult<Kind> read_kind(const JsonNode& n);
JsonResult<Connection> read_connection(const JsonNode& n);
// The connections file's text for a list: two-space pretty JSON, "[]" when empty, no final newline.
std::string connections_text(const std::vector<Connection>& list);
JsonResult<std::vector<Connection>> read_connections(std::string_view text);

class Store {
public:
    // Past this the connections file is not one this program wrote: refused before it is read.
    static constexpr std::size_t list_limit = std::size_t{16} << 20;

    // Creates the folder (mode 0700) and any missing parents. Fails with "create {folder}".
    static Result<Store> open(std::filesystem::path folder);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] Result<std::vector<Connection>> list() const;
    [[nodiscard]] Result<void> save(const std::vector<Connection>& list) const;
    [[nodiscard]] Result<void> add(const Connection& c, std::string_view config,
                                   std::optional<std::string_view> secret) const;
    [[nodiscard]] Result<void> update(const Connection& c) const;
    [[nodiscard]] Result<void> remove(std::string_view id) const;
    [[nodiscard]] Result<std::vector<std::uint16_t>> ports() const;
    [[nodiscard]] Result<std::string> secret(std::string_view id) const;
    [[nodiscard]] Result<void> set_config(std::string_view id, std::string_view text) const;
    // This connection's tunnel log, truncated, its mode as the creation mask gives; a link or FIFO at
    // its name is replaced, never followed or waited on. -1 when it cannot be made.
    [[nodiscard]] int open_log(std::string_view id) const;
    // Deletes the files of connections no longer stored (a kill between writing them and saving the
    // list leaves them). Does nothing unless the connections file exists and can be read.
    [[nodiscard]] Result<void> sweep() const;
    // Takes away what other users may do in a folder found looser than 0700 (it holds link secrets).
    void make_private() const;

    // Ids that could leave the folder (a separator, "..", NUL, empty) never name a file.
    static bool safe_id(std::string_view id);
    [[nodiscard]] std::filesystem::path config_path(std::string_view id) const;
    [[nodiscard]] std::filesystem::path log_path(std::string_view id) const;
    // The one older log kept when the log grew past its limit.
    [[nodiscard]] std::filesystem::path old_log_path(std::string_view id) const;
    [[nodiscard]] std::filesystem::path secret_path(std::string_view id) const;
    // The connection's history (written by `History`, one room up).
    [[nodiscard]] std::filesystem::path history_path(std::string_view id) const;

    // Replaces `path` whole with `bytes`: a new 0600 temporary file beside it, flushed, renamed over it.
    // An existing regular file keeps its mode; a link is replaced, never followed. Fails with
    // "write {path}" when a file cannot be opened.
    static Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

    // Reads a whole file without ever waiting on a FIFO: anything but a regular file is refused, as is
    // one longer than `limit` bytes. Missing: none.
    static Result<std::optional<std::string>> read_regular(const std::filesystem::path& path, std::size_t limit);
    // The whole lines within the last `most` bytes of a regular file, read the same way. Missing: none.
    static Result<std::optional<std::string>> read_tail(const std::filesystem::path& path, std::size_t most);
    // Opens a regular file to read, the same way; -1 when there is none. The caller closes it.
    static Result<int> open_regular(const std::filesystem::path& path);

private:
    explicit Store(std::filesystem::path folder);
    [[nodiscard]] Result<std::vector<Connection>> list_unlocked() const;
    [[nodiscard]] Result<void> save_unlocked(const std::vector<Connection>& list) const;

    std::filesystem::path folder_;
    // Held around every read-change-save, so overlapping changes never undo one another.
    std::shared_ptr<std::mutex> changing_;
    // The last connections file read and what it held: the same bytes read again are not parsed again.
    struct Parsed;
    struct Cache;
    std::shared_ptr<Cache> cache_;
};

}  // namespace zbc
