// The share keeper: one task per shared PC that follows its link configuration, runs its tunnel,
// checks on this PC what the link publishes and publishes the facts. And the client watcher.
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>

#include "core/service/service.hpp"
#include "core/connections/core.hpp"
#include "core/tunnels/tunnel_output.hpp"

namespace zbc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view link_disabled =
    "This server's link is disabled in Zelk Bridge. It comes back by itself when it is enabled again.";
constexpr std::string_view not_the_server =
    "This PC is not the server any more: its server code was used on another PC or in the Zelk Sync App. "
    "Remove this and enter a new server code to share this PC again.";
constexpr std::string_view keeps_trying = "{} It keeps trying.";
constexpr std::string_view could_not_save = "Could not save the config: {}";

// Counts a task as alive for as long as its frame exists.
class Alive {
public:
    explicit Alive(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) { ++*n_; }
    ~Alive() { --*n_; }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;

private:
    std::shared_ptr<std::atomic<int>> n_;
};

bool aborted(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One awaited check: a failure or an exception means it could not complete. An abort still ends the task.
template <class T>
Awaitable<std::optional<T>> completed(Awaitable<Result<T>> check) {
    std::exception_ptr thrown;
    try {
        auto r = co_await std::move(check);
        if (r) co_return std::move(*r);
        co_return std::nullopt;
    } catch (...) {
        thrown = std::current_exception();
    }
    if (aborted(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(thrown);
    co_return std::nullopt;
}

// Whether something accepts a TCP connection on 127.0.0.1 at `port` within `limit`; closed at once.
Awaitable<bool> accepts(std::uint16_t port, Millis limit) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto first = co_await (socket.async_connect(to, no_throw) || timer.async_wait(no_throw));
    if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return false;
    // A connect to a free port of the ephemeral range can meet itself; nothing accepted it then.
    std::error_code ec;
    co_return socket.local_endpoint(ec) != to && !ec;
}

// The results of the one blocking job of a pass.
struct Found {
    std::optional<Probe> database;
    std::optional<Local> api;
};

class Keeper {
public:
    Keeper(Core core, Connection c, std::string origin)
        : core_(std::move(core)), c_(std::move(c)), user_(c_.share()->user), origin_(std::move(origin)) {}

    Awaitable<void> pass() {
        auto outcome = co_await fetch();
        // A call or a check may swallow the abort that reached it; the keeper still ends before it acts.
        if (aborted(co_await asio::this_coro::cancellation_state)) co_return;
        if (!outcome) {
            refused(outcome.error());
            co_return;
        }
        apply(*outcome);
        ShareInfo info = co_await check(std::move(*outcome));
        if (aborted(co_await asio::this_coro::cancellation_state)) co_return;
        publish(info);
    }

private:
    Supervisor& supervisor() const { return core_.supervisor(); }

    Awaitable<ServiceResult<LinkConfig>> fetch() const {
        auto secret = core_.store().secret(c_.id);
        if (!secret) co_return std::unexpected(Refusal{Refused{0, secret.error().message}});
        co_return co_await fetch_link_config(origin_, user_, std::move(*secret));
    }

    void refused(const Refusal& r) {
        auto status = refusal_status(r);
        if (status == 403 || status == 401) {
            supervisor().halt(c_.id, State::CutOff, std::string(status == 403 ? link_disabled : not_the_server));
            applied_.reset();
            return;
        }
        // Keep the tunnel going from the saved configuration while the service gives none.
        std::error_code ec;
        auto size = fs::file_size(core_.store().config_path(c_.id), ec);
        if (!ec && size > 0) {
            if (!applied_ && !supervisor().is_running(c_.id)) {
                supervisor().start(c_);
                applied_ = std::string();
            }
            return;
        }
        supervisor().halt(c_.id, State::Error, fmt::format(fmt::runtime(keeps_trying), refusal_text(r)));
    }

    void apply(const LinkConfig& link) {
        if (applied_ && *applied_ == link.version && supervisor().is_running(c_.id)) return;
        if (auto written = core_.store().set_config(c_.id, link.config); !written) {
            // The applied version stays, so the next pass writes again.
            supervisor().halt(c_.id, State::Error, fmt::format(fmt::runtime(could_not_save), written.error().message));
            return;
        }
        supervisor().start(c_);
        applied_ = link.version;
    }

    Awaitable<ShareInfo> check(LinkConfig link) const {
        auto checks = core_.shared().local_checks;
        const std::string path = link.appRoute == "host" ? "/" : "/api/";
        const bool api_checked = link.appAccess && link.appPort != 0;

        ShareInfo info;
        auto job = [checks, db = link.dbAccess, kind = link.dbKind, db_port = link.dbPort,
                    plain_api = api_checked && !link.appHttps, app_port = link.appPort, path]() -> Result<Found> {
            Found found;
            if (db)
                if (auto p = checks->probe(kind, db_port, false)) found.database = std::move(*p);
            if (plain_api)
                if (auto l = checks->local(app_port, path)) found.api = std::move(*l);
            return found;
        };
        auto pending = blocking(core_.runtime(), std::move(job));
        if (auto found = co_await completed(pending.wait())) {
            info.database = std::move(found->database);
            info.api = std::move(found->api);
        }
        if (api_checked && link.appHttps) info.api = co_await completed(checks->local_https(link.appPort, path));

        for (const auto& s : link.services) {
            std::optional<Local> result;
            if (s.https) result = co_await completed(checks->local_https(s.port, "/"));
            else result = co_await completed(checks->service(s.port));
            Local local = result.value_or(Local{});
            if (local.problem) local.problem = checks->for_service(*local.problem);
            info.serviceChecks.push_back(std::move(local));
        }

        const Millis limit = timings().listenConnect;
        if (link.dbAccess && link.dbPort != 0) info.dbListening = co_await accepts(link.dbPort, limit);
        if (link.appAccess && link.appPort != 0) info.appListening = co_await accepts(link.appPort, limit);
        info.link = std::move(link);
        co_return info;
    }

    void publish(const ShareInfo& info) const {
        auto& shared = core_.shared();
        auto old = shared.share_infos.put(c_.id, info);
        if ((!old || *old != info) && shared.notify) shared.notify();
    }

    Core core_;
    Connection c_;
    std::string user_;
    std::string origin_;
    std::optional<std::string> applied_;  // the version last written and started; "" when from the saved file
};

}  // namespace

Awaitable<void> Core::share_loop(Connection c) const {
    if (!c.share()) co_return;
    Keeper keeper(*this, std::move(c), base_url());
    for (;;) {
        // No failure ends the keeper; only an abort does.
        std::exception_ptr thrown;
        try {
            co_await keeper.pass();
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown && aborted(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(thrown);
        co_await sleep_for(timings().sharePass);
    }
}

void Core::watch_share(const Connection& c) const {
    // The keeper learns which keeper it replaces only once its own handle is recorded, and lets that
    // one end first, so two never act on the same files and tunnel.
    struct Handover {
        std::mutex m;
        Task previous;
        Signal recorded;
    };
    auto handover = std::make_shared<Handover>();
    Task task = shared_->runtime.spawn([core = *this, c, handover]() -> Awaitable<void> {
        Alive alive(core.shared_->keepers_alive);
        const bool recorded = co_await handover->recorded.wait();
        if (!recorded) co_return;
        Task previous;
        {
            std::lock_guard lock(handover->m);
            previous = handover->previous;
        }
        co_await previous.join();
        // Recorded after a removal took the id's keepers: this one must not act either.
        if (core.supervisor().refused(c.id)) co_return;
        co_await core.share_loop(c);
    });
    auto previous = shared_->watchers.put(c.id, task);
    if (previous) {
        previous->abort();
        // An abort can reach the new keeper before it ran at all; whoever ends the keepers of this id
        // then still waits for the one replaced here.
        std::lock_guard lock(shared_->retired_lock);
        std::erase_if(shared_->retired, [](const auto& entry) { return entry.second.done(); });
        shared_->retired.emplace(c.id, *previous);
    }
    {
        std::lock_guard lock(handover->m);
        handover->previous = previous.value_or(Task{});
    }
    handover->recorded.fire();
}

Awaitable<void> Core::end_keepers(std::string id) const {
    std::vector<Task> ending;
    if (auto keeper = shared_->watchers.take(id)) {
        keeper->abort();
        ending.push_back(std::move(*keeper));
    }
    {
        std::lock_guard lock(shared_->retired_lock);
        auto [from, to] = shared_->retired.equal_range(id);
        for (auto it = from; it != to; ++it) ending.push_back(it->second);
        shared_->retired.erase(from, to);
    }
    for (const auto& task : ending) co_await task.join();
}

Awaitable<void> Core::end_all_keepers() const {
    std::vector<Task> ending;
    for (auto& [id, task] : shared_->watchers.take_all()) {
        task.abort();
        ending.push_back(std::move(task));
    }
    {
        std::lock_guard lock(shared_->retired_lock);
        for (auto& [id, task] : shared_->retired) ending.push_back(task);
        shared_->retired.clear();
    }
    for (const auto& task : ending) co_await task.join();
}

void Core::watch_clients() const {
    if (shared_->watching_clients.exchange(true)) return;
    shared_->runtime.spawn([core = *this]() -> Awaitable<void> {
        for (;;) {
            co_await sleep_for(timings().watcherFirst);
            std::vector<Connection> connected;
            // A client whose shared PC stopped answering is checked too, and sooner, so it shows
            // connected again soon after it answers.
            bool silent = false;
            if (auto list = core.store().list()) {
                for (auto& c : *list) {
                    if (!c.database()) continue;
                    auto status = core.supervisor().status(c.id);
                    if (!status) continue;
                    bool unanswered = status->state == State::Error && status->message == shared_pc_silent_text;
                    silent = silent || unanswered;
                    if (status->state == State::Connected || unanswered) connected.push_back(std::move(c));
                }
            }
            for (const auto& c : connected) {
                std::exception_ptr thrown;
                try {
                    co_await core.shared().local_checks->check_database(core, c.id);
                } catch (...) {
                    thrown = std::current_exception();
                }
                if (thrown && aborted(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(thrown);
            }
            if (!silent) co_await sleep_for(timings().watcherPeriod);
        }
    });
}

int Core::live_keepers() const { return shared_->keepers_alive->load(); }

}  // namespace zbc
