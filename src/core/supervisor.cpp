// Placeholder until the tunnel task lands: statuses are kept, but no tunnel process is started, so
// nothing is ever reported as running or connected.
#include "supervisor.hpp"

namespace zbc {

std::string_view state_text(State s) {
    switch (s) {
        case State::Connecting: return "connecting";
        case State::Connected: return "connected";
        case State::CutOff: return "cutOff";
        case State::Error: return "error";
    }
    return "error";
}

Json status_to_json(const Status& s) {
    Json j = Json::object();
    j["state"] = state_text(s.state);
    j["message"] = s.message ? Json(*s.message) : Json(nullptr);
    j["since"] = format_time(s.since);
    return j;
}

struct Supervisor::Shared {
    Shared(Runtime& r, std::shared_ptr<const Store> s, Notify n) : runtime(r), store(std::move(s)), notify(std::move(n)) {}
    Runtime& runtime;
    std::shared_ptr<const Store> store;
    Notify notify;
    mutable std::mutex status_lock;
    std::map<std::string, Status> statuses;
};

Supervisor::Supervisor(Runtime& runtime, std::filesystem::path frpc, std::shared_ptr<const Store> store, Notify notify)
    : frpc_(std::move(frpc)), shared_(std::make_shared<Shared>(runtime, std::move(store), std::move(notify))) {}

Supervisor::~Supervisor() = default;

void Supervisor::start(const Connection& c) { set(c.id, State::Error, "Tunnels are not available in this build."); }

void Supervisor::set(const std::string& id, State state, std::optional<std::string> message) {
    {
        std::lock_guard lock(shared_->status_lock);
        auto it = shared_->statuses.find(id);
        if (it != shared_->statuses.end() && it->second.state == state && it->second.message == message) return;
        shared_->statuses[id] = Status{state, std::move(message), now_utc()};
    }
    if (shared_->notify) shared_->notify();
}

void Supervisor::halt(const std::string& id, State state, std::string message) { set(id, state, std::move(message)); }

void Supervisor::stop(const std::string& id) {
    {
        std::lock_guard lock(shared_->status_lock);
        shared_->statuses.erase(id);
    }
    if (shared_->notify) shared_->notify();
}

std::optional<Status> Supervisor::status(const std::string& id) const {
    std::lock_guard lock(shared_->status_lock);
    auto it = shared_->statuses.find(id);
    if (it == shared_->statuses.end()) return std::nullopt;
    return it->second;
}

bool Supervisor::is_running(const std::string&) const { return false; }

Result<void> Supervisor::start_all() {
    auto list = shared_->store->list();
    if (!list) return std::unexpected(list.error());
    for (const auto& c : *list)
        if (c.database()) start(c);
    return {};
}

Awaitable<void> Supervisor::stop_all() { co_return; }

}  // namespace zbc
