#include "core/tunnels/supervisor.hpp"

#include <array>
#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/base/door.hpp"
#include "core/runtime/process.hpp"
#include "core/tunnels/tunnel_output.hpp"

namespace zbc {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

Millis Backoff::next(Millis attempt_length, const Timings& t) {
    if (attempt_length > t.longAttempt) {
        delay_ = Millis{0};
        return t.restartAfterLong;
    }
    delay_ = delay_ == Millis{0} ? std::min(t.restartFirst, t.restartCap) : std::min(delay_ * 2, t.restartCap);
    return delay_;
}

namespace {

constexpr std::size_t read_buffer = 8192;
// A log past this is kept as the one older log, and a new one begun.
constexpr std::size_t log_limit = std::size_t{5} * 1024 * 1024;

// One start of one tunnel: its stop, and the news of its task's end. A stop sent before the task
// first waits is kept by the signal, so it is never lost.
struct Token {
    Signal stop;
    Signal ended;
    [[nodiscard]] bool stopped() const { return stop.fired(); }
};

// The sending side of a task's stop signal: sending, or dropping it, stops the task.
class Running {
public:
    explicit Running(std::shared_ptr<Token> t) : token_(std::move(t)) {}
    Running(Running&& o) noexcept = default;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        if (token_) token_->stop.fire();
    }
    [[nodiscard]] const std::shared_ptr<Token>& token() const { return token_; }

private:
    std::shared_ptr<Token> token_;
};

struct Outcome {
    enum Kind { Stopped, Ended, CannotRun } kind;
    std::string message;
    std::optional<std::string> kept;  // Ended: the error the next attempt keeps until its first line
};


// Exactly two arguments: "-c" and the configuration's full path.
Command tunnel_command(const fs::path& frpc, const fs::path& config) {
    Command cmd;
    cmd.program = frpc;
    cmd.args.emplace_back("-c");
    cmd.args.push_back(config.string());
    return cmd;
}

// Whether the file information of `p` can be read (a broken link cannot).
bool has_file_info(const fs::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0;
}

// Where to get frpc and where to put it; the releases this program's phrases and arguments are tested with.
std::string frpc_source() {
    return "frp 0.61 to 0.70 for this system from https://github.com/fatedier/frp/releases, then put its frpc "
           "beside the zelk-bridge-connect program or set BRIDGE_CONNECT_FRPC to its path.";
}

std::string cannot_start_text(std::string_view why) { return fmt::format("Could not start frpc: {}", why); }

// A start that found no descriptor left, said without the system's "Too many open files".
std::string no_descriptors_text() {
    return fmt::format("There are not enough open files left to start this tunnel: this program may have {} open at "
                       "once, and each tunnel takes four. Stop some connections, or raise the limit of open files "
                       "(ulimit -n) and start the program again. It tries again after a pause.",
                       raise_open_files_limit().soft);
}

// How much of the program's last line a status carries: enough for a refusal, never a flood.
constexpr std::size_t last_line_limit = 300;

// The last line worth showing, short of a character cut in two; blank lines (a colour reset alone) say nothing.
void note_last_line(std::string& last, std::string_view cleaned) {
    if (cleaned.find_first_not_of(" \t") == std::string_view::npos) return;
    if (cleaned.size() <= last_line_limit) {
        last.assign(cleaned);
        return;
    }
    std::size_t cut = last_line_limit;
    while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
    last.assign(cleaned.substr(0, cut));
    last += "\u2026";
}

// A program that ends before it said anything that counts, such as on a configuration it refuses: the
// user sees why, not endless progress.
std::string ended_early_text(const std::string& wording, const std::string& last_line) {
    std::string how = wording.empty() ? std::string() : fmt::format(" ({})", wording);
    if (last_line.empty())
        return fmt::format("The tunnel program stopped before it connected{} without saying why. It tries again after a pause.", how);
    return fmt::format("The tunnel program stopped before it connected{}: \"{}\". It tries again after a pause.", how,
                       last_line);
}

// A test build may hold every tunnel start after the first so many, as a spawner busy for ever would.
std::optional<std::size_t> held_starts_after() {
    const auto& fault = door().fault;
    const JsonNode* after = fault ? fault->find("holdTunnelStartsAfter") : nullptr;
    if (after == nullptr || after->type != JsonNode::Type::Number) return std::nullopt;
    char* end = nullptr;
    unsigned long long n = std::strtoull(after->text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<std::size_t>(n);
}

}  // namespace

#if defined(ZBC_SHIPS_FRPC)
const bool build_ships_frpc = true;
#else
const bool build_ships_frpc = false;
#endif

std::string frpc_advice(bool ships) {
    return ships ? std::string("Reinstall Zelk Bridge Connect.") : "Download " + frpc_source();
}

std::string frpc_missing_text(const fs::path& frpc, bool ships) {
    return fmt::format("frpc is missing from this installation ({}). {}", frpc.string(),
                       ships ? frpc_advice(true) : "This build comes without it: download " + frpc_source());
}

std::optional<std::string> tunnel_program_problem(const fs::path& frpc) {
    if (!has_file_info(frpc)) return frpc_missing_text(frpc);
    // What starting it would report: the system refuses to run a folder or a file without leave to run.
    std::error_code ec;
    if (!fs::is_regular_file(frpc, ec)) return cannot_start_text(os_error_text(EACCES));
    if (::access(frpc.c_str(), X_OK) != 0) return cannot_start_text(os_error_text(errno));
    return std::nullopt;
}

struct Supervisor::Shared {
    Shared(Runtime& r, fs::path f, std::shared_ptr<const Store> s, Notify n, std::shared_ptr<History> h)
        : runtime(r), frpc(std::move(f)), store(std::move(s)), notify(std::move(n)), history(std::move(h)) {}

    Runtime& runtime;
    fs::path frpc;
    std::shared_ptr<const Store> store;
    Notify notify;
    std::shared_ptr<History> history;
    Spawner spawner{held_starts_after()};
    mutable std::mutex status_lock;
    std::map<std::string, Status> statuses;
    mutable std::mutex running_lock;
    std::map<std::string, Running> running;
    std::set<std::string> refused;  // under the running lock

    void announce() const {
        if (notify) notify();
    }

    // With the status lock held: stores the status when it differs; gives whether it did.
    bool put(const std::string& id, State state, std::optional<std::string> message) {
        auto it = statuses.find(id);
        if (it != statuses.end() && it->second.state == state && it->second.message == message) return false;
        const Status& now = statuses[id] = Status{state, std::move(message), now_utc()};
        // Under the status lock, so the history has the changes in their order; it only queues them.
        if (history) history->record(id, HistoryEntry::state_change(now.since, std::string(state_text(state)), now.message));
        return true;
    }

    void set(const std::string& id, State state, std::optional<std::string> message) {
        {
            std::lock_guard lock(status_lock);
            if (!put(id, state, std::move(message))) return;
        }
        announce();
    }

    // A task's own change: once its stop has been sent it changes nothing, so a dying process cannot
    // overwrite what halt, stop or a newer start left.
    void set_from(const Token& t, const std::string& id, State state, std::optional<std::string> message) {
        {
            std::lock_guard lock(status_lock);
            if (t.stopped()) return;
            if (!put(id, state, std::move(message))) return;
        }
        announce();
    }

    // With the status lock held: whether the id still shows the kept error.
    bool stands(const std::string& id, const std::optional<std::string>& kept) const {
        auto it = statuses.find(id);
        return kept && it != statuses.end() && it->second.state == State::Error && it->second.message == kept;
    }

    // Gives the error the next attempt keeps until its program's first line: the one set here when the
    // program ended while still connecting with nothing said, or the earlier one (`kept`) that still
    // stands because this program said nothing at all.
    std::optional<std::string> process_ended(const Token& t, const std::string& id, const std::string& wording,
                                             const std::string& last_line, const std::optional<std::string>& earlier) {
        std::optional<std::string> kept;
        {
            std::lock_guard lock(status_lock);
            if (t.stopped()) return std::nullopt;
            if (stands(id, earlier)) return earlier;
            auto it = statuses.find(id);
            if (it == statuses.end()) return std::nullopt;
            if (it->second.state == State::Connected) {
                if (!put(id, State::Connecting, fmt::format("The tunnel stopped ({}); restarting.", wording)))
                    return std::nullopt;
            } else if (it->second.state == State::Connecting && !it->second.message) {
                kept = ended_early_text(wording, last_line);
                put(id, State::Error, kept);
            } else {
                return std::nullopt;
            }
        }
        announce();
        return kept;
    }

    // A started process shows connecting, except over the kept error while that still stands; gives
    // whether it stands.
    bool started(const Token& t, const std::string& id, const std::optional<std::string>& kept) {
        {
            std::lock_guard lock(status_lock);
            if (t.stopped()) return false;
            if (stands(id, kept)) return true;
            if (!put(id, State::Connecting, std::nullopt)) return false;
        }
        announce();
        return false;
    }

    // The new program's first line: the kept error gives way to connecting, unless replaced meanwhile.
    void release(const Token& t, const std::string& id, const std::optional<std::string>& kept) {
        {
            std::lock_guard lock(status_lock);
            if (t.stopped() || !stands(id, kept)) return;
            put(id, State::Connecting, std::nullopt);
        }
        announce();
    }

    // Removes the id's entry, sending its stop; gives the token it had.
    std::shared_ptr<Token> take(const std::string& id) {
        std::map<std::string, Running>::node_type node;
        {
            std::lock_guard lock(running_lock);
            node = running.extract(id);
        }
        if (node.empty()) return nullptr;
        return node.mapped().token();
    }

    static Awaitable<Result<Spawned>> spawn(std::shared_ptr<Shared> self, Command cmd, std::shared_ptr<Token> t) {
        struct Answer {
            std::mutex m;
            std::optional<Result<Spawned>> r;
        };
        auto answer = std::make_shared<Answer>();
        Signal done;
        // Should this task be gone before the answer comes, the answer keeps the child, and dropping it
        // kills and reaps it.
        self->spawner.spawn(std::move(cmd), [answer, done](Result<Spawned> r) {
            {
                std::lock_guard lock(answer->m);
                answer->r = std::move(r);
            }
            done.fire();
        }, [t] { return !t->stopped(); });
        const bool answered = co_await done.wait();  // named, not awaited inside the `if` (see Task::join_on)
        if (!answered) throw asio::system_error(asio::error::operation_aborted);
        std::optional<Result<Spawned>> r;
        {
            std::lock_guard lock(answer->m);
            r = std::move(answer->r);
        }
        if (!r) co_return fail("the tunnel spawner has stopped");
        co_return std::move(*r);
    }

    static Awaitable<Outcome> attempt(std::shared_ptr<Shared> self, Connection c, std::shared_ptr<Token> t,
                                      std::optional<std::string> kept) {
        if (!Store::safe_id(c.id)) co_return Outcome{Outcome::CannotRun, cannot_start_text("unsafe connection id"), {}};
        if (auto problem = tunnel_program_problem(self->frpc)) co_return Outcome{Outcome::CannotRun, std::move(*problem), {}};
        auto spawned = co_await spawn(self, tunnel_command(self->frpc, self->store->config_path(c.id)), t);
        if (!spawned) {
            if (t->stopped()) co_return Outcome{Outcome::Stopped, {}, {}};
            co_return Outcome{Outcome::CannotRun,
                              lacks_descriptors(spawned.error()) ? no_descriptors_text()
                                                                 : cannot_start_text(spawned.error().message),
                              {}};
        }

        auto ex = co_await asio::this_coro::executor;
        Child child = std::move(spawned->child);
        asio::posix::stream_descriptor out(ex, spawned->out.release());
        asio::posix::stream_descriptor err(ex, spawned->err.release());
        asio::posix::stream_descriptor ended(ex, spawned->ended.release());
        bool stop = t->stopped();

        UniqueFd log;
        std::size_t logged = 0;
        if (!stop) {
            log = UniqueFd(self->store->open_log(c.id));
            if (!self->started(*t, c.id, kept)) kept.reset();
        }

        std::string last_line;
        auto on_line = [&](std::string_view raw) {
            if (t->stopped()) return;
            if (kept) {
                self->release(*t, c.id, kept);
                kept.reset();
            }
            std::string cleaned = clean_line(raw);
            note_last_line(last_line, cleaned);
            if (log && logged >= log_limit) {
                // Once: the older part replaces any older one, so the two never pass twice the limit.
                std::error_code ignored;
                fs::rename(self->store->log_path(c.id), self->store->old_log_path(c.id), ignored);
                log = UniqueFd(self->store->open_log(c.id));
                logged = 0;
            }
            if (log) {
                char nl = '\n';
                std::array<iovec, 2> parts{{{cleaned.data(), cleaned.size()}, {&nl, 1}}};
                ssize_t written = ::writev(log.get(), parts.data(), 2);  // a failed write is ignored
                if (written > 0) logged += static_cast<std::size_t>(written);
            }
            if (auto v = classify(c.kind, cleaned)) self->set_from(*t, c.id, v->state, std::move(v->message));
        };
        // The two read buffers, one per stream.
        auto buffers = std::make_unique<char[]>(2 * read_buffer);
        char* out_buf = buffers.get();
        char* err_buf = buffers.get() + read_buffer;
        LineCutter out_lines, err_lines;
        // One read of what is there; false once the stream has ended.
        auto read_some = [&](asio::posix::stream_descriptor& d, char* buf, LineCutter& cut) {
            ssize_t n = ::read(d.native_handle(), buf, read_buffer);
            if (n > 0) {
                cut.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
                return true;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            cut.finish(on_line);
            return false;
        };
        // Everything there is now, up to the end or the first wait; what is left is a last line.
        auto drain = [&](asio::posix::stream_descriptor& d, char* buf, LineCutter& cut) {
            while (!t->stopped()) {
                ssize_t n = ::read(d.native_handle(), buf, read_buffer);
                if (n > 0) cut.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
                else if (n < 0 && errno == EINTR) continue;
                else break;
            }
            cut.finish(on_line);
        };
        auto readable = [](asio::posix::stream_descriptor& d) {
            return d.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(asio::use_awaitable));
        };

        // The end of the process ends the attempt even while something it started still holds a stream.
        bool out_open = true, err_open = true;
        while (!stop) {
            std::size_t woke = 0;
            std::error_code ended_error;
            auto note = [&](const auto& r) {
                woke = r.index();
                if (woke == 1) ended_error = std::get<0>(std::get<1>(r));
            };
            if (out_open && err_open) note(co_await (t->stop.wait() || readable(ended) || readable(out) || readable(err)));
            else if (out_open) note(co_await (t->stop.wait() || readable(ended) || readable(out)));
            else if (err_open) note(co_await (t->stop.wait() || readable(ended) || readable(err)));
            else note(co_await (t->stop.wait() || readable(ended)));
            if (t->stopped()) stop = true;
            if (stop || woke == 0) continue;
            if (woke == 1) {
                // Reaping kills what is left of its group first, so the streams end as well.
                auto reaped = child.try_reap();
                if (!reaped.ended && !ended_error) continue;
                if (out_open) drain(out, out_buf, out_lines);
                if (err_open) drain(err, err_buf, err_lines);
                if (t->stopped()) break;
                std::string wording = reaped.status ? exit_wording(*reaped.status) : std::string();
                auto kept_next = self->process_ended(*t, c.id, wording, last_line, kept);
                co_return Outcome{Outcome::Ended, {}, std::move(kept_next)};
            }
            // Read both: a flood on one stream never starves the other.
            if (out_open) out_open = read_some(out, out_buf, out_lines);
            if (err_open && !t->stopped()) err_open = read_some(err, err_buf, err_lines);
            if (t->stopped()) stop = true;
        }

        // Stopped: kill outright and wait for the end; a refused kill is not waited for, and the child
        // is then reaped in the background when it is dropped.
        if (child.kill()) {
            co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(asio::use_awaitable));
            child.try_reap();
        }
        co_return Outcome{Outcome::Stopped, {}, {}};
    }

    static Awaitable<void> run(std::shared_ptr<Shared> self, Connection c, std::shared_ptr<Token> t) {
        struct Ends {
            Token& t;
            ~Ends() { t.ended.fire(); }
        } ends{*t};
        Backoff backoff;
        std::optional<std::string> kept;
        while (!t->stopped()) {
            auto began = std::chrono::steady_clock::now();
            Outcome o{Outcome::CannotRun, {}, {}};
            try {
                o = co_await attempt(self, c, t, kept);
            } catch (const std::exception& e) {
                o = Outcome{Outcome::CannotRun, cannot_start_text(e.what()), {}};
            }
            kept = o.kind == Outcome::Ended ? o.kept : std::nullopt;
            if (o.kind == Outcome::Stopped) co_return;
            if (o.kind == Outcome::CannotRun) self->set_from(*t, c.id, State::Error, o.message);
            auto lasted = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - began);
            asio::steady_timer pause(co_await asio::this_coro::executor, backoff.next(lasted, timings()));
            co_await (t->stop.wait() || pause.async_wait(as_tuple(asio::use_awaitable)));
        }
    }
};

Supervisor::Supervisor(Runtime& runtime, fs::path frpc, std::shared_ptr<const Store> store, Notify notify,
                       std::shared_ptr<History> history)
    : frpc_(frpc), shared_(std::make_shared<Shared>(runtime, std::move(frpc), std::move(store), std::move(notify),
                                                    std::move(history))) {}

Supervisor::~Supervisor() {
    std::map<std::string, Running> all;
    {
        std::lock_guard lock(shared_->running_lock);
        all.swap(shared_->running);
    }
}

bool Supervisor::start(const Connection& c) {
    auto token = std::make_shared<Token>();
    std::map<std::string, Running>::node_type earlier;
    {
        std::lock_guard lock(shared_->running_lock);
        if (shared_->refused.contains(c.id)) return false;
        earlier = shared_->running.extract(c.id);
        shared_->running.emplace(c.id, Running(token));
    }
    earlier = {};  // the earlier task kills its process and ends
    shared_->set(c.id, State::Connecting, std::nullopt);
    shared_->runtime.spawn([sh = shared_, c, token]() { return Shared::run(sh, c, token); });
    return true;
}

void Supervisor::refuse(const std::string& id) {
    std::lock_guard lock(shared_->running_lock);
    shared_->refused.insert(id);
}

void Supervisor::allow(const std::string& id) {
    std::lock_guard lock(shared_->running_lock);
    shared_->refused.erase(id);
}

bool Supervisor::refused(const std::string& id) const {
    std::lock_guard lock(shared_->running_lock);
    return shared_->refused.contains(id);
}

void Supervisor::set(const std::string& id, State state, std::optional<std::string> message) {
    shared_->set(id, state, std::move(message));
}

void Supervisor::replace(const std::string& id, State was, std::string_view was_message, State state,
                         std::optional<std::string> message) {
    {
        std::lock_guard lock(shared_->status_lock);
        auto it = shared_->statuses.find(id);
        if (it == shared_->statuses.end() || it->second.state != was || it->second.message != was_message) return;
        if (!shared_->put(id, state, std::move(message))) return;
    }
    shared_->announce();
}

void Supervisor::halt(const std::string& id, State state, std::string message) {
    shared_->take(id);
    shared_->set(id, state, std::move(message));
}

void Supervisor::stop(const std::string& id) {
    shared_->take(id);
    {
        std::lock_guard lock(shared_->status_lock);
        shared_->statuses.erase(id);
    }
    shared_->announce();
}

Awaitable<void> Supervisor::stop_and_wait(std::string id) {
    std::shared_ptr<Token> token = shared_->take(id);
    {
        std::lock_guard lock(shared_->status_lock);
        shared_->statuses.erase(id);
    }
    shared_->announce();
    if (token) co_await token->ended.wait();
}

std::optional<Status> Supervisor::status(const std::string& id) const {
    std::lock_guard lock(shared_->status_lock);
    auto it = shared_->statuses.find(id);
    if (it == shared_->statuses.end()) return std::nullopt;
    return it->second;
}

bool Supervisor::is_running(const std::string& id) const {
    std::lock_guard lock(shared_->running_lock);
    return shared_->running.contains(id);
}

Result<void> Supervisor::start_all() {
    auto list = shared_->store->list();
    if (!list) return std::unexpected(list.error());
    for (const auto& c : *list)
        if (c.database()) start(c);
    return {};
}

bool Supervisor::halt_all() {
    bool any = false;
    {
        std::map<std::string, Running> all;
        {
            std::lock_guard lock(shared_->running_lock);
            all.swap(shared_->running);
        }
        any = !all.empty();
    }
    // Every stop is sent: the starts still queued are dropped now rather than in turn.
    shared_->spawner.recheck();
    return any;
}

Awaitable<void> Supervisor::after_halt(bool any) {
    // Statuses stay; the tasks get the time to kill their processes before the caller goes on.
    if (any) co_await sleep_for(timings().stopPause);
}

Awaitable<void> Supervisor::stop_all() { co_await after_halt(halt_all()); }

}  // namespace zbc
