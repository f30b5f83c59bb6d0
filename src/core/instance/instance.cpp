#include "core/instance/instance.hpp"

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <atomic>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include "core/base/identity.hpp"
#include "core/instance/client.hpp"
#include "core/runtime/runtime.hpp"

namespace zbc {

namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

// A request line longer than this closes the connection.
constexpr std::size_t max_line = max_request_line;
// After a failed accept (out of descriptors, mostly) the pending connection is still there, so an
// accept at once fails again at once: wait this long for descriptors to free up.
constexpr auto accept_pause = std::chrono::milliseconds(100);

// The socket's own requests, answered here rather than by the router.
enum class Own { None, Show, Attach, Quit };

Own own_request(std::string_view line) {
    auto doc = parse_json(line);
    if (!doc || doc->type != JsonNode::Type::Object) return Own::None;
    const JsonNode* c = doc->find("command");
    if (c == nullptr || c->type != JsonNode::Type::String) return Own::None;
    if (c->text == "show") return Own::Show;
    if (c->text == "attach") return Own::Attach;
    if (c->text == "quit") return Own::Quit;
    return Own::None;
}

// What a headless instance with no tray answers to "show".
constexpr std::string_view headless_answer = "headless";

}  // namespace

// ---- the lock ----

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const InstancePaths& paths) {
    int fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("open {}", paths.lock.string()), os_error_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<InstanceLock>{};
        return fail(fmt::format("lock {}", paths.lock.string()), os_error_text(e));
    }
    return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// ---- the server ----

namespace {

class Peer : public std::enable_shared_from_this<Peer> {
public:
    explicit Peer(local::socket s) : socket_(std::move(s)) {}

    void send(std::string line) {
        line += '\n';
        asio::post(socket_.get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
            if (self->closed_) return;
            // One answer may be as long as the store makes it, so one line past the limit may wait;
            // everything else counts towards what a peer that does not read lets pile up.
            const bool big = line.size() > instance_max_queued;
            if (big && self->big_ > 0) {
                self->close();
                return;
            }
            if (big) self->big_ = line.size();
            self->pending_ += line.size();
            if (self->pending_ - self->big_ > instance_max_queued) {
                self->close();
                return;
            }
            self->queue_.push_back(std::move(line));
            if (!self->writing_) self->write_next();
        });
    }

    void close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->closed_ = true;
            // A wait for the last answers holds this peer: let it go.
            if (self->session) self->session->forget_idle();
            asio::error_code ec;
            self->socket_.shutdown(local::socket::shutdown_both, ec);
            self->socket_.close(ec);
        });
    }

    // Closes once every answer queued so far is written: the peer ended its input and still reads.
    void close_when_written() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->close_when_written_ = true;
            if (!self->writing_) self->close();
        });
    }

    local::socket& socket() { return socket_; }
    std::shared_ptr<LineSession> session;
    int listener_key = -1;
    // An attached tray: it shows the window of this headless instance. Set on its own strand, read by
    // the shows that come over other connections.
    std::atomic<bool> attached{false};

private:
    void write_next() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this()](asio::error_code ec, std::size_t) {
            self->pending_ -= self->queue_.front().size();
            if (self->queue_.front().size() > instance_max_queued) self->big_ = 0;
            self->queue_.pop_front();
            if (ec) {
                self->writing_ = false;
                self->closed_ = true;
                return;
            }
            if (!self->queue_.empty()) {
                self->write_next();
                return;
            }
            self->writing_ = false;
            if (self->close_when_written_) self->close();
        });
    }

    local::socket socket_;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0;
    std::size_t big_ = 0;  // the one queued line longer than instance_max_queued, if any
    bool writing_ = false;
    bool closed_ = false;
    bool close_when_written_ = false;
};

}  // namespace

struct InstanceServer::State {
    State(Runtime& rt, const Router& r, Listeners l) : runtime(rt), router(r), broadcaster(std::move(l)), acceptor(asio::make_strand(rt.context())) {}
    Runtime& runtime;
    const Router& router;
    Listeners broadcaster;
    LineSession::RunSync run_sync;
    Show show;
    Quit quit;
    local::acceptor acceptor;
    fs::path socket_path;
    std::mutex m;
    bool closed = false;
    std::vector<std::weak_ptr<Peer>> connections;
};

namespace {

// The trays attached to this headless instance that are still connected.
std::vector<std::shared_ptr<Peer>> attached_trays(InstanceServer::State& st) {
    std::vector<std::shared_ptr<Peer>> out;
    std::lock_guard lock(st.m);
    for (const auto& w : st.connections)
        if (auto c = w.lock(); c && c->attached) out.push_back(std::move(c));
    return out;
}

void take_line(InstanceServer::State& st, Peer& conn, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    switch (own_request(line)) {
        case Own::None:
            conn.session->handle_line(line);
            return;
        case Own::Show: {
            Answer a = Json(nullptr);
            if (st.show) {
                st.show();
            } else if (auto trays = attached_trays(st); !trays.empty()) {
                for (const auto& t : trays) t->send(event_line("show"));
            } else {
                a = Json(headless_answer);
            }
            conn.send(answer_line(request_id(line), a));
            return;
        }
        case Own::Attach: {
            Answer a = Json(nullptr);
            if (st.show) a = std::unexpected(fmt::format("{} runs with a tray of its own here.", identity::product));
            else conn.attached = true;
            conn.send(answer_line(request_id(line), a));
            return;
        }
        case Own::Quit: {
            Answer a = Json(nullptr);
            if (!st.quit) a = std::unexpected(fmt::format("{} cannot be stopped from here.", identity::product));
            conn.send(answer_line(request_id(line), a));
            if (st.quit) st.quit();
            return;
        }
    }
}

Awaitable<void> serve(std::shared_ptr<InstanceServer::State> st, std::shared_ptr<Peer> conn) {
    std::string buf;
    while (true) {
        // Temporaries are kept out of the co_await expression (a GCC 12 coroutine fault).
        auto buffer = asio::dynamic_buffer(buf, max_line);
        auto read = asio::async_read_until(conn->socket(), buffer, '\n', asio::experimental::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read);
        if (ec == asio::error::eof) {
            // The peer ended its input (it may still read, as the console's caller does): answer what it
            // asked, the last line too, then close. The wait holds the connection.
            if (!buf.empty()) take_line(*st, *conn, std::move(buf));
            st->broadcaster.remove(conn->listener_key);
            conn->session->when_idle([conn] { conn->close_when_written(); });
            co_return;
        }
        if (ec) break;
        std::string line = buf.substr(0, n - 1);
        buf.erase(0, n);
        take_line(*st, *conn, std::move(line));
    }
    st->broadcaster.remove(conn->listener_key);
    conn->close();
}

// Asio opens sockets without close-on-exec; the window process and a restart by exec must not
// inherit the listening socket or a peer's connection.
void keep_from_children(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Awaitable<void> accept_loop(std::shared_ptr<InstanceServer::State> st) {
    while (true) {
        auto strand = asio::make_strand(st->runtime.context());
        auto accept = st->acceptor.async_accept(strand, asio::experimental::as_tuple(asio::use_awaitable));
        auto [ec, socket] = co_await std::move(accept);
        if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
        if (ec) {
            asio::steady_timer pause(st->acceptor.get_executor(), accept_pause);
            auto waited = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_await std::move(waited);
            if (!st->acceptor.is_open()) co_return;
            continue;
        }
        keep_from_children(socket.native_handle());
        // Another user's connection is closed unanswered.
        if (!peer_is_this_user(socket.native_handle())) {
            asio::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto conn = std::make_shared<Peer>(std::move(socket));
        std::weak_ptr<Peer> weak = conn;
        conn->session = std::make_shared<LineSession>(
            st->router, st->runtime,
            [weak](const std::string& line) {
                if (auto c = weak.lock()) c->send(line);
            },
            st->run_sync);
        conn->listener_key = st->broadcaster.add([weak] {
            if (auto c = weak.lock()) c->session->send_event("connections-changed");
        });
        {
            std::lock_guard lock(st->m);
            if (st->closed) {
                st->broadcaster.remove(conn->listener_key);
                conn->close();
                continue;
            }
            std::erase_if(st->connections, [](const auto& w) { return w.expired(); });
            st->connections.push_back(conn);
        }
        asio::co_spawn(conn->socket().get_executor(), serve(st, conn), asio::detached);
    }
}

}  // namespace

Result<std::shared_ptr<InstanceServer>> InstanceServer::listen(const InstancePaths& paths, const InstanceLock&,
                                                               const Router& router, Runtime& runtime,
                                                               Listeners listeners, LineSession::RunSync run_sync,
                                                               Show show, Quit quit) {
    auto st = std::make_shared<State>(runtime, router, std::move(listeners));
    st->run_sync = std::move(run_sync);
    st->show = std::move(show);
    st->quit = std::move(quit);
    st->socket_path = paths.socket;
    // The lock is ours, so whatever sits at the socket's path is left by an instance that died.
    ::unlink(paths.socket.c_str());
    asio::error_code ec;
    st->acceptor.open(local(), ec);
    if (!ec) keep_from_children(st->acceptor.native_handle());
    if (!ec) st->acceptor.bind(local::endpoint(paths.socket.string()), ec);
    if (!ec) ::chmod(paths.socket.c_str(), 0600);
    if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen on {}", paths.socket.string()), ec.message());
    asio::co_spawn(st->acceptor.get_executor(), accept_loop(st), asio::detached);
    return std::shared_ptr<InstanceServer>(new InstanceServer(st));
}

InstanceServer::~InstanceServer() { close(); }

void InstanceServer::close() {
    std::vector<std::weak_ptr<Peer>> conns;
    {
        std::lock_guard lock(state_->m);
        if (state_->closed) return;
        state_->closed = true;
        conns.swap(state_->connections);
    }
    Signal closed;
    asio::post(state_->acceptor.get_executor(), [st = state_, closed] {
        asio::error_code ec;
        st->acceptor.close(ec);
        closed.fire();
    });
    // The runtime may already be stopped at exit; then nothing accepts anyway.
    (void)closed.wait_blocking(std::chrono::seconds(2));
    for (auto& w : conns)
        if (auto c = w.lock()) {
            state_->broadcaster.remove(c->listener_key);
            c->close();
        }
    ::unlink(state_->socket_path.c_str());
}

// ---- a second launch ----

Result<ShowOutcome> send_show(const InstancePaths& paths, Millis limit) {
    auto shown = call_instance(paths, "show", Json::object(), limit);
    if (shown) return *shown == Json(headless_answer) ? ShowOutcome::Headless : ShowOutcome::Shown;
    const InstanceFailure& f = shown.error();
    using Kind = InstanceFailure::Kind;
    using Stage = InstanceFailure::Stage;
    switch (f.kind) {
        case Kind::NotRunning:
            return ShowOutcome::NotListening;
        case Kind::HungUp:
            return ShowOutcome::HungUp;
        case Kind::Refused:
            return fail(f.text);
        case Kind::Unreadable:
            return fail(fmt::format("The running {} gave an answer that is not one.", identity::product));
        case Kind::TooLong:
            return fail(fmt::format("The running {} gave an answer too long to read.", identity::product));
        case Kind::Foreign:
            return fail(fmt::format("The instance socket {} belongs to another user.", paths.socket.string()));
        case Kind::TimedOut:
            if (f.stage == Stage::Answer)
                return fail(fmt::format("The running {} did not answer within {} ms.", identity::product, limit.count()));
            return fail(fmt::format("The running {} did not take the request to show its window within {} ms.",
                                    identity::product, limit.count()));
        case Kind::System:
            break;
    }
    switch (f.stage) {
        case Stage::Open:
            return fail("open a local socket", f.text);
        case Stage::Connect:
            return fail(fmt::format("connect to {}", paths.socket.string()), f.text);
        case Stage::Send:
            return fail(fmt::format("The running {} did not take the request to show its window.", identity::product), f.text);
        case Stage::Answer:
            return fail(fmt::format("read from {}", paths.socket.string()), f.text);
    }
    std::unreachable();
}

Result<Claim> claim_instance(const fs::path& data_folder, bool ask_show, Millis limit) {
    auto paths = instance_paths(data_folder);
    if (!paths) return fail(paths.error());
    auto end = std::chrono::steady_clock::now() + limit;
    std::optional<ShowOutcome> last;
    while (true) {
        auto lock = InstanceLock::try_acquire(*paths);
        if (!lock) return fail(lock.error());
        if (*lock) return Claim{std::move(*lock), *paths};
        if (!ask_show) return Claim{std::nullopt, *paths};
        auto left = std::chrono::ceil<Millis>(end - std::chrono::steady_clock::now());
        if (std::chrono::steady_clock::now() >= end) {
            if (last == ShowOutcome::HungUp)
                return fail(fmt::format("The running {} closed the connection without answering.", identity::product));
            return fail(fmt::format("The running {} did not answer within {} ms.", identity::product, limit.count()));
        }
        auto shown = send_show(*paths, left);
        if (!shown) return fail(shown.error());
        if (*shown == ShowOutcome::Shown) return Claim{std::nullopt, *paths};
        if (*shown == ShowOutcome::Headless) return Claim{std::nullopt, *paths, true};
        last = *shown;
        // The instance holds the lock but does not listen yet (it is starting), or it is ending and the
        // lock is about to be free: try again shortly, and take the lock once it is.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zbc
