#include "core/connections/core.hpp"

namespace zbc {

Json view_to_json(const ConnectionView& v) {
    Json j = connection_to_json(v.connection);
    j["status"] = v.status ? status_to_json(*v.status) : Json(nullptr);
    j["share"] = v.share ? share_info_to_json(*v.share) : Json(nullptr);
    j["check"] = v.check ? dbcheck_to_json(*v.check) : Json(nullptr);
    return j;
}

Result<Core> Core::create(Runtime& runtime, std::filesystem::path folder, std::filesystem::path frpc, Notify notify,
                          std::shared_ptr<const LocalChecks> checks) {
    auto store = Store::open(std::move(folder));
    if (!store) return std::unexpected(store.error());
    auto shared_store = std::make_shared<const Store>(std::move(*store));
    auto supervisor = std::make_shared<Supervisor>(runtime, frpc, shared_store, notify);
    auto shared = std::make_shared<Shared>(runtime, shared_store, std::move(supervisor), std::move(notify),
                                           std::move(frpc));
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
    // The tunnel's end was announced before the list changed: a listener that reads the list (the
    // tray) hears of the change once it shows.
    else if (shared_->notify) shared_->notify();
    co_return removed;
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
    co_await end_all_keepers();
    co_await shared_->supervisor->stop_all();
}

}  // namespace zbc
