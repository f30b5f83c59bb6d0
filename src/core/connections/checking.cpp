// The checks a user asks for on one connection: its database through the tunnel, the SQL Server
// set-up of a share, and the relayed API test.

// GCC 12 takes asio's coroutine-frame allocator for a mismatched new/delete pair at -O2 (a false alarm
// about these coroutines' frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <algorithm>

#include "core/checks/apicheck.hpp"
#include "core/checks/dbcheck.hpp"
#include "core/checks/sqlcheck.hpp"
#include "core/connections/core.hpp"
#include "core/tunnels/tunnel_output.hpp"

namespace zbc {

Result<Connection> Core::find(const std::string& id) const {
    auto list = shared_->store->list();
    if (!list) return std::unexpected(list.error());
    auto it = std::find_if(list->begin(), list->end(), [&](const Connection& c) { return c.id == id; });
    // One being removed is gone already for every command.
    if (it == list->end() || shared_->supervisor->refused(id)) return fail(std::string(connection_not_found));
    return std::move(*it);
}

Awaitable<Result<DbCheck>> Core::check_database(std::string id) const {
    auto found = find(id);
    if (!found) co_return std::unexpected(found.error());
    const DatabaseKind* db = found->database();
    if (db == nullptr) co_return fail("Only a client connection can be tested.");

    Probe result;
    Millis took{0};
    try {
        auto job = blocking(shared_->runtime, [kind = db->db, port = db->port] {
            const auto start = std::chrono::steady_clock::now();
            Probe p = probe(kind, port, Via::Tunnel);
            return std::pair{std::move(p), std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start)};
        });
        std::tie(result, took) = co_await job.wait();
    } catch (const std::exception& e) {
        co_return fail("check the database", e.what());
    }

    if (result.found) {
        Connection fixed = *found;
        fixed.kind = DatabaseKind{db->port, *result.found};
        // SQL Server tools write host and port with a comma.
        fixed.server = (*result.found == DbKind::SqlServer ? "127.0.0.1," : "127.0.0.1:") + std::to_string(db->port);
        if (auto saved = shared_->store->update(fixed); !saved) co_return std::unexpected(saved.error());
    }

    // The database answered through the tunnel, so the shared PC does answer again.
    if (result.ok)
        shared_->supervisor->replace(id, State::Error, shared_pc_silent_text, State::Connected, std::nullopt);

    DbCheck check{result, now_utc(), std::nullopt};
    // Only an answer has a round-trip time; a silence would only time the limit.
    if (result.ok || result.found) check.rtt_ms = took.count();
    shared_->history->record(
        id, HistoryEntry::check(check.at, result.ok, result.product, result.problem, check.rtt_ms));
    auto old = shared_->checks.put(id, check);
    if ((!old || old->probe != check.probe) && shared_->notify) shared_->notify();
    co_return check;
}

Awaitable<Result<void>> Core::fix_sql(std::string id, std::string instance) const {
    auto found = find(id);
    if (!found) co_return std::unexpected(found.error());

    auto info = shared_->share_infos.get(id);
    if (!info || info->link.dbKind != DbKind::SqlServer || info->link.dbPort == 0)
        co_return fail("Turn on remote database access for SQL Server in Zelk Bridge first.");
    const std::uint16_t port = info->link.dbPort;

    std::optional<std::string> refused;
    try {
        auto job = blocking(shared_->runtime,
                            [instance = std::move(instance), port] { return run_sql_setup(instance, port); });
        refused = co_await job.wait();
    } catch (const std::exception& e) {
        co_return fail("set up SQL Server", e.what());
    }
    if (refused) co_return fail(*refused);

    // The service takes a moment to listen on its new port; watching sooner would report it closed.
    co_await sleep_for(timings().sqlSetupWait);
    watch_share(*found);
    co_return Result<void>{};
}

Awaitable<Result<Json>> Core::test_api(std::string id, std::string path, std::string key, std::string method) const {
    auto found = find(id);
    if (!found) co_return std::unexpected(found.error());
    if (found->share() == nullptr) co_return fail("Only a shared server has an API to test.");

    auto info = shared_->share_infos.get(id);
    if (!info || !info->link.appAccess)
        co_return fail("This server has no room API. Add one in Zelk Bridge: the room → Apps & APIs.");
    const LinkConfig& link = info->link;

    std::string base = !link.appUrl.empty() ? link.appUrl
                                            : "https://" + (!link.hostname.empty() ? link.hostname : found->server);
    co_return co_await call_api(shared_->runtime, std::move(base), link.appRoute, std::move(path), std::move(key),
                                std::move(method));
}

}  // namespace zbc
