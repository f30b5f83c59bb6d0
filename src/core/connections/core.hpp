#pragma once
// The connection manager: the one object through which commands reach the stored connections and
// their live state. A cheap handle; every copy shares the same tables, store and callback.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/checks/dbcheck.hpp"
#include "core/connections/local_checks.hpp"
#include "core/history/history.hpp"
#include "core/runtime/runtime.hpp"
#include "core/connections/share_info.hpp"
#include "core/store/store.hpp"
#include "core/tunnels/supervisor.hpp"

namespace zbc {

inline constexpr std::string_view connection_not_found = "Connection not found.";

struct ConnectionView {
    Connection connection;
    std::optional<Status> status;
    std::optional<ShareInfo> share;
    std::optional<DbCheck> check;
};
Json view_to_json(const ConnectionView& v);
// Appends the same bytes as compact(view_to_json(v)), written straight as text: a long list is
// answered without building a value per connection first.
void append_view_json(std::string& out, const ConnectionView& v);

// A table behind its own mutex, locked only to copy, insert or remove an entry.
template <class V>
class Table {
public:
    std::optional<V> get(const std::string& id) const {
        std::lock_guard lock(m_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, V> copy() const {
        std::lock_guard lock(m_);
        return map_;
    }
    // Puts `v` under `id`; gives the entry it replaced.
    std::optional<V> put(const std::string& id, V v) {
        std::lock_guard lock(m_);
        auto it = map_.find(id);
        if (it == map_.end()) {
            map_.emplace(id, std::move(v));
            return std::nullopt;
        }
        std::optional<V> old(std::move(it->second));
        it->second = std::move(v);
        return old;
    }
    std::optional<V> take(const std::string& id) {
        std::lock_guard lock(m_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        map_.erase(it);
        return old;
    }
    std::map<std::string, V> take_all() {
        std::lock_guard lock(m_);
        return std::exchange(map_, {});
    }

private:
    mutable std::mutex m_;
    std::map<std::string, V> map_;
};

class Core {
public:
    // Opens the store (creating the folder) and makes the supervisor and the empty tables. Without
    // `checks`, the local checks of this build.
    static Result<Core> create(Runtime& runtime, std::filesystem::path folder, std::filesystem::path frpc,
                               Notify notify, std::shared_ptr<const LocalChecks> checks = nullptr);

    [[nodiscard]] Result<std::vector<ConnectionView>> list() const;
    // The list as compact JSON text: an array of append_view_json's texts.
    [[nodiscard]] Result<std::string> list_text() const;
    [[nodiscard]] Awaitable<Result<void>> remove(std::string id) const;
    [[nodiscard]] Result<void> reconnect(const std::string& id) const;
    [[nodiscard]] Result<void> start_all() const;
    [[nodiscard]] Awaitable<void> stop_all() const;

    // Pairing.
    [[nodiscard]] Awaitable<Result<Connection>> add_share(std::string code) const;
    [[nodiscard]] Awaitable<Result<Connection>> add_database(std::string code, std::uint16_t port) const;

    // Share keeper and client watcher.
    void watch_share(const Connection& c) const;
    // The keeper's body: for a share, runs until aborted; for any other kind, returns at once.
    [[nodiscard]] Awaitable<void> share_loop(Connection c) const;
    // Starts the one client watcher; later calls keep the running one.
    void watch_clients() const;
    // Tunnels that may have died unseen start afresh with their pause reset, and share keepers run a
    // pass now: every one after a resume from suspend (`all`), those not connected after a network change.
    void wake(bool all) const;
    // Starts the one task that hears of resumes and network changes; later calls keep the running one.
    void watch_wakes() const;
    // Keeper tasks whose frames still exist, replaced or aborted ones included.
    [[nodiscard]] int live_keepers() const;
    // Aborts the id's keeper and waits until it and every keeper it replaced have ended.
    [[nodiscard]] Awaitable<void> end_keepers(std::string id) const;
    // The same for every share.
    [[nodiscard]] Awaitable<void> end_all_keepers() const;

    // Diagnostics.
    [[nodiscard]] Awaitable<Result<DbCheck>> check_database(std::string id) const;
    [[nodiscard]] Awaitable<Result<void>> fix_sql(std::string id, std::string instance) const;
    // The relayed API test; its result is the `Call` record as JSON.
    [[nodiscard]] Awaitable<Result<Json>> test_api(std::string id, std::string path, std::string key,
                                                   std::string method) const;

    [[nodiscard]] const Store& store() const { return *shared_->store; }
    [[nodiscard]] Supervisor& supervisor() const { return *shared_->supervisor; }
    [[nodiscard]] History& history() const { return *shared_->history; }
    // The id's history at or after `since` (blocking: it may read the file; run it on the pool).
    [[nodiscard]] Awaitable<Result<std::vector<HistoryEntry>>> connection_history(std::string id,
                                                                                  std::optional<TimePoint> since) const;
    [[nodiscard]] Runtime& runtime() const { return shared_->runtime; }

    struct Shared {
        Shared(Runtime& r, std::shared_ptr<const Store> st, std::shared_ptr<History> h, std::shared_ptr<Supervisor> sup,
               Notify n, std::filesystem::path f)
            : runtime(r), store(std::move(st)), history(std::move(h)), supervisor(std::move(sup)), notify(std::move(n)),
              frpc(std::move(f)) {}
        Runtime& runtime;
        std::shared_ptr<const Store> store;
        std::shared_ptr<History> history;
        std::shared_ptr<Supervisor> supervisor;
        Table<ShareInfo> share_infos;
        Table<Task> watchers;
        Table<DbCheck> checks;
        Notify notify;
        std::filesystem::path frpc;
        std::shared_ptr<const LocalChecks> local_checks = make_local_checks(runtime);
        std::shared_ptr<std::atomic<int>> keepers_alive = std::make_shared<std::atomic<int>>(0);
        std::atomic<bool> watching_clients{false};
        std::atomic<bool> watching_wakes{false};
        // Keepers replaced by a later watch_share, until they are known to have ended.
        std::mutex retired_lock;
        std::multimap<std::string, Task> retired;
    };
    [[nodiscard]] Shared& shared() const { return *shared_; }

private:
    explicit Core(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    // The stored connection with this id, or "Connection not found.".
    [[nodiscard]] Result<Connection> find(const std::string& id) const;
    // The data folder takes a new file and the tunnel program may be run.
    [[nodiscard]] Result<void> ready_to_add() const;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zbc
