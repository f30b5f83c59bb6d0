#include "core/connections/core.hpp"

#include "core/base/door.hpp"

namespace zbc {

Json view_to_json(const ConnectionView& v) {
    Json j = connection_to_json(v.connection);
    j["status"] = v.status ? status_to_json(*v.status) : Json(nullptr);
    j["share"] = v.share ? share_info_to_json(*v.share) : Json(nullptr);
    j["check"] = v.check ? dbcheck_to_json(*v.check) : Json(nullptr);
    return j;
}

namespace {

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) append_json_string(out, *s);
    else out += "null";
}

}  // namespace

void append_view_json(std::string& out, const ConnectionView& v) {
    const Connection& c = v.connection;
    out += "{\"id\":";
    append_json_string(out, c.id);
    if (const auto* d = c.database()) {
        out += ",\"kind\":{\"type\":\"database\",\"port\":";
        out += std::to_string(d->port);
        out += ",\"db\":\"";
        out += db_kind_text(d->db);
        out += "\"}";
    } else {
        out += ",\"kind\":{\"type\":\"share\",\"user\":";
        append_json_string(out, c.share()->user);
        out += '}';
    }
    out += ",\"customerName\":";
    append_json_string(out, c.customerName);
    out += ",\"pcName\":";
    append_json_string(out, c.pcName);
    out += ",\"server\":";
    append_json_string(out, c.server);
    out += ",\"createdAt\":\"";
    out += format_time(c.createdAt);
    out += "\",\"status\":";
    if (const auto& st = v.status) {
        out += "{\"state\":\"";
        out += state_text(st->state);
        out += "\",\"message\":";
        append_optional(out, st->message);
        out += ",\"since\":\"";
        out += format_time(st->since);
        out += "\"}";
    } else {
        out += "null";
    }
    // A share's facts are few and rarely many; they keep the one writer of their keys.
    out += ",\"share\":";
    out += v.share ? compact(share_info_to_json(*v.share)) : std::string("null");
    out += ",\"check\":";
    if (const auto& ck = v.check) {
        const Probe& p = ck->probe;
        out += p.ok ? "{\"ok\":true" : "{\"ok\":false";
        out += ",\"product\":";
        append_optional(out, p.product);
        out += ",\"version\":";
        append_optional(out, p.version);
        out += ",\"problem\":";
        append_optional(out, p.problem);
        out += ",\"found\":";
        if (p.found) {
            out += '"';
            out += db_kind_text(*p.found);
            out += '"';
        } else {
            out += "null";
        }
        out += ",\"at\":\"";
        out += format_time(ck->at);
        out += "\",\"rtt_ms\":";
        out += ck->rtt_ms ? std::to_string(*ck->rtt_ms) : std::string("null");
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

Result<Core> Core::create(Runtime& runtime, std::filesystem::path folder, std::filesystem::path frpc, Notify notify,
                          std::shared_ptr<const LocalChecks> checks) {
    auto store = Store::open(std::move(folder));
    if (!store) return std::unexpected(store.error());
    auto shared_store = std::make_shared<const Store>(std::move(*store));
    // The test door's stand-in for a full disk: this many writes of the history fail.
    std::uint64_t fail_writes = 0;
    if (const auto& fault = door().fault) {
        if (const JsonNode* n = fault->find("historyNoSpace"))
            fail_writes = Fields::read_integer<std::uint32_t>(*n).value_or(0);
    }
    auto history = std::make_shared<History>(shared_store->folder(), HistoryBound{}, fail_writes);
    auto supervisor = std::make_shared<Supervisor>(runtime, frpc, shared_store, notify, history);
    auto shared = std::make_shared<Shared>(runtime, shared_store, std::move(history), std::move(supervisor),
                                           std::move(notify), std::move(frpc));
    if (checks) shared->local_checks = std::move(checks);
    return Core(std::move(shared));
}

Result<std::vector<ConnectionView>> Core::list() const {
    auto shares = shared_->share_infos.copy();
    auto checks = shared_->checks.copy();
    auto stored = shared_->store->list();
    if (!stored) return std::unexpected(stored.error());
    std::vector<ConnectionView> out;
    out.reserve(stored->size());
    for (auto& c : *stored) {
        ConnectionView v;
        v.status = shared_->supervisor->status(c.id);
        if (auto it = shares.find(c.id); it != shares.end()) v.share = it->second;
        if (auto it = checks.find(c.id); it != checks.end()) v.check = it->second;
        v.connection = std::move(c);
        out.push_back(std::move(v));
    }
    return out;
}

Result<std::string> Core::list_text() const {
    auto views = list();
    if (!views) return std::unexpected(views.error());
    std::string out;
    out.reserve(views->size() * 512 + 2);
    out += '[';
    for (std::size_t i = 0; i < views->size(); ++i) {
        if (i > 0) out += ',';
        append_view_json(out, (*views)[i]);
    }
    out += ']';
    return out;
}

Awaitable<Result<void>> Core::remove(std::string id) const {
    // From here no command, keeper or restart starts a tunnel for the id, so none runs once it is gone.
    shared_->supervisor->refuse(id);
    // A keeper runs on until its next wait; let it end so it cannot rewrite files or start the
    // tunnel of the connection being removed.
    co_await end_keepers(id);
    shared_->share_infos.take(id);
    shared_->checks.take(id);
    // Wait for the tunnel's end, so its port is free and no attempt recreates its log.
    co_await shared_->supervisor->stop_and_wait(id);
    auto removed = shared_->store->remove(id);
    if (!removed) shared_->supervisor->allow(id);
    else {
        shared_->history->forget(id);
        // The tunnel's end was announced before the list changed: a listener that reads the list (the
        // tray) hears of the change once it shows.
        if (shared_->notify) shared_->notify();
    }
    co_return removed;
}

Awaitable<Result<std::vector<HistoryEntry>>> Core::connection_history(std::string id,
                                                                      std::optional<TimePoint> since) const {
    auto found = find(id);
    if (!found) co_return std::unexpected(found.error());
    try {
        auto job = blocking(shared_->runtime, [h = shared_->history, id, since] { return h->entries(id, since); });
        co_return co_await job.wait();
    } catch (const std::exception& e) {
        co_return fail("read the history", e.what());
    }
}

Result<void> Core::reconnect(const std::string& id) const {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    if (found->database()) {
        if (!shared_->supervisor->start(*found)) return fail(std::string(connection_not_found));
    } else {
        watch_share(*found);
    }
    return {};
}

Result<void> Core::start_all() const {
    if (auto r = shared_->supervisor->start_all(); !r) return r;
    watch_clients();
    watch_wakes();
    auto list = shared_->store->list();
    if (!list) return std::unexpected(list.error());
    for (const auto& c : *list)
        if (c.share()) watch_share(c);
    return {};
}

Awaitable<void> Core::stop_all() const {
    // The tunnels first: once a stop has begun no queued tunnel may start while the keepers end.
    bool any = shared_->supervisor->halt_all();
    co_await end_all_keepers();
    any = shared_->supervisor->halt_all() || any;  // one a keeper started meanwhile
    co_await shared_->supervisor->after_halt(any);
}

}  // namespace zbc
