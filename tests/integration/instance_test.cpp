// One instance per data folder, and its socket, through the real program (headless) and the paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <csignal>
#include <poll.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/instance/client.hpp"
#include "core/base/exit_status.hpp"
#include "core/instance/instance.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace instance_test {

// The instance's socket under a Headless run's own XDG_RUNTIME_DIR.
std::optional<fs::path> socket_in(const fs::path& home) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "run", ec))
        if (e.path().extension() == ".sock") return e.path();
    return std::nullopt;
}

// A client of the socket speaking JSON Lines.
class Client {
public:
    explicit Client(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] int fd() const { return fd_; }
    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line, or none at end of stream or after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (buf_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
        auto nl = buf_.find('\n');
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
    }
    // The answer with this id; events before it are counted.
    std::optional<Json> answer(int id) {
        while (auto l = line()) {
            Json j = Json::parse(*l);
            if (j.contains("event")) {
                ++events;
                continue;
            }
            if (j["id"] == id) return j;
        }
        return std::nullopt;
    }
    int events = 0;

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

fs::path wait_socket(const Headless& app) {
    std::optional<fs::path> s;
    EXPECT_TRUE(eventually([&] { return (s = socket_in(app.home())).has_value() && Client(*s).connected(); }));
    return s.value_or(fs::path());
}

TEST(Instance, SocketSpeaksTheConsolesLinesAndHeadlessHasNoWindow) {
    Headless app;
    ASSERT_EQ(app.call("list_connections")["ok"], true);
    fs::path socket = wait_socket(app);
    EXPECT_EQ(file_mode(app.home() / "run"), 0700u);
    EXPECT_EQ(file_mode(socket), 0600u);

    Client c(socket);
    ASSERT_TRUE(c.connected());
    c.send(R"({"id": 1, "command": "list_connections", "args": {}})");
    EXPECT_EQ(c.answer(1), Json::parse(R"({"id": 1, "ok": true, "result": []})"));
    c.send(R"({"id": 2, "command": "default_port"})");
    EXPECT_EQ(c.answer(2).value()["ok"], true);
    // No window of its own and no tray attached: a desktop launch that asks is told to attach one.
    c.send(R"({"id": 3, "command": "show", "args": {}})");
    EXPECT_EQ(c.answer(3), Json::parse(R"({"id": 3, "ok": true, "result": "headless"})"));
    c.send(R"({"id": 4, "command": "add_database", "args": {"code": "x", "port": "x"}})");
    auto bad = c.answer(4);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["ok"], false);
    EXPECT_TRUE((*bad)["error"].is_string());
    c.send("not json");
    auto junk = c.line();
    ASSERT_TRUE(junk);
    EXPECT_EQ(Json::parse(*junk)["ok"], false);

    // A change made through the console reaches the socket's listeners too.
    ASSERT_EQ(app.call("remove_connection", {{"id", "nope"}})["ok"], true);
    auto event = c.line();
    ASSERT_TRUE(event);
    EXPECT_EQ(Json::parse(*event), Json::parse(R"({"event": "connections-changed", "payload": null})"));

    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the instance";
}

// A tray attached to a headless instance hears the shows other launches ask for, and its Quit stops
// the instance, served or console, as SIGTERM or the end of input would.
TEST(Instance, AnAttachedTrayShowsForTheHeadlessInstanceAndStopsIt) {
    for (bool serve : {false, true}) {
        SCOPED_TRACE(serve ? "served" : "console");
        Headless app(Headless::Options{.args = serve ? std::vector<std::string>{"--serve"} : std::vector<std::string>{}});
        fs::path socket = wait_socket(app);
        Client tray(socket);
        Client launch(socket);
        ASSERT_TRUE(tray.connected());
        ASSERT_TRUE(launch.connected());
        tray.send(R"({"id": 7, "command": "attach"})");
        EXPECT_EQ(tray.answer(7), Json::parse(R"({"id": 7, "ok": true, "result": null})"));
        launch.send(R"({"id": 1, "command": "show"})");
        EXPECT_EQ(launch.answer(1), Json::parse(R"({"id": 1, "ok": true, "result": null})"));
        std::optional<Json> event;
        while (auto l = tray.line()) {
            event = Json::parse(*l);
            if (event->value("event", "") != "connections-changed") break;
        }
        EXPECT_EQ(event, Json::parse(R"({"event": "show", "payload": null})"));
        // Only the attached connection hears it.
        while (auto l = launch.line(std::chrono::milliseconds(200)))
            EXPECT_EQ(Json::parse(*l).value("event", ""), "connections-changed") << *l;

        tray.send(R"({"id": 8, "command": "quit"})");
        EXPECT_EQ(tray.answer(8), Json::parse(R"({"id": 8, "ok": true, "result": null})"));
        EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
        EXPECT_EQ(tray.line(), std::nullopt) << "the instance hangs up as it ends";
        EXPECT_FALSE(fs::exists(socket));
    }
}

// What the program starts (the window process, a restart by exec) must not inherit its socket or a
// peer's connection: every descriptor above the standard three is close-on-exec.
TEST(Instance, NoDescriptorLeaksIntoWhatTheProgramStarts) {
    Headless app;
    ASSERT_EQ(app.call("list_connections")["ok"], true);
    Client c(wait_socket(app));
    ASSERT_TRUE(c.connected());
    c.send(R"({"id": 1, "command": "list_connections", "args": {}})");
    ASSERT_TRUE(c.answer(1));
    const fs::path proc = "/proc/" + std::to_string(app.pid());
    // What this test itself was handed open is handed on to the program too; that is not the program's.
    auto handed = [](int fd, const std::string& target) {
        std::error_code ec;
        return ::fcntl(fd, F_GETFD) == 0 && fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() == target;
    };
    int sockets = 0;
    for (const auto& e : fs::directory_iterator(proc / "fd")) {
        int fd = std::stoi(e.path().filename().string());
        if (fd <= 2) continue;
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec).string();
        if (ec || handed(fd, target)) continue;  // closed while listed, or not the program's
        sockets += target.starts_with("socket:");
        std::string info = read_file(proc / "fdinfo" / std::to_string(fd));
        auto at = info.find("flags:");
        ASSERT_NE(at, std::string::npos) << info;
        unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " (" << target << ") is inherited";
    }
    EXPECT_GE(sockets, 2) << "the listening socket and the peer's connection";
}

// How long the process's threads were running or waiting to run, summed: a thread that spins counts in
// full however busy the machine is, an idle one hardly at all.
std::chrono::nanoseconds runnable_time(int pid) {
    std::chrono::nanoseconds sum{0};
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_file(t.path() / "schedstat"));
        long long on_cpu = 0, waiting = 0;
        if (in >> on_cpu >> waiting) sum += std::chrono::nanoseconds(on_cpu + waiting);
    }
    return sum;
}

int open_descriptors(int pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Out of descriptors, a pending connection cannot be taken: the socket waits for descriptors to free up
// rather than trying again at once, and answers again once they have.
TEST(Instance, OutOfDescriptorsTheSocketWaitsAndRecovers) {
    Headless app;
    ASSERT_EQ(app.call("list_connections")["ok"], true);
    const fs::path socket = wait_socket(app);
    const int open = open_descriptors(app.pid());
    ASSERT_GT(open, 0);
    rlimit low{};
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
    low.rlim_cur = static_cast<rlim_t>(open + 8);
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 120; ++i) {
        held.push_back(std::make_unique<Client>(socket));
        ASSERT_TRUE(held.back()->connected()) << i;
    }
    ASSERT_TRUE(eventually([&] { return open_descriptors(app.pid()) >= open + 6; })) << "it takes what it can";

    const auto wall_start = std::chrono::steady_clock::now();
    const auto busy_start = runnable_time(app.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the span measured, not a wait for a task
    const auto busy = runnable_time(app.pid()) - busy_start;
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    EXPECT_LT(busy, wall / 2) << "busy " << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()
                              << " ms of " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " ms";

    held.clear();
    Client c(socket);
    ASSERT_TRUE(c.connected());
    c.send(R"({"id": 1, "command": "list_connections", "args": {}})");
    EXPECT_EQ(c.answer(1), Json::parse(R"({"id": 1, "ok": true, "result": []})"));
    EXPECT_EQ(app.call("list_connections")["ok"], true);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST(Instance, OneFolderRunsOnceAndAKilledInstanceBlocksNothing) {
    TempDir home;
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_EQ(first.call("list_connections")["ok"], true);
    fs::path socket = wait_socket(first);
    {
        Headless second(Headless::Options{.home = home.path()});
        // A status of its own, which the user unit does not restart on.
        EXPECT_EQ(second.wait_exit(), start_folder_in_use);
        EXPECT_NE(second.error_text().find("already running"), std::string::npos) << second.error_text();
    }
    first.kill(SIGKILL);
    first.wait_exit();
    ASSERT_TRUE(fs::exists(socket)) << "a killed instance leaves its socket behind";
    Headless third(Headless::Options{.home = home.path()});
    EXPECT_EQ(third.call("list_connections")["ok"], true);
    Client c(socket);
    EXPECT_TRUE(c.connected());
}

TEST(Instance, FoldersOfTheirOwnNeverMeetAndTwoStartsAtOnceLeaveOne) {
    TempDir home;
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // Other data folders, the same runtime folder: both run.
    Headless a(Headless::Options{.env = {{"XDG_RUNTIME_DIR", (home / "run").string()}}});
    Headless b(Headless::Options{.env = {{"XDG_RUNTIME_DIR", (home / "run").string()}}});
    EXPECT_EQ(a.call("list_connections")["ok"], true);
    EXPECT_EQ(b.call("list_connections")["ok"], true);
    int sockets = 0;
    EXPECT_TRUE(eventually([&] {
        sockets = 0;
        for (const auto& e : fs::directory_iterator(home / "run"))
            if (e.path().extension() == ".sock") ++sockets;
        return sockets == 2;
    }));

    // One data folder, four starts at once: exactly one stays.
    TempDir same;
    std::vector<std::unique_ptr<Headless>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(std::make_unique<Headless>(Headless::Options{.home = same.path()}));
    auto refused = [&] {
        int n = 0;
        for (auto& r : runs)
            if (r->wait_exit(std::chrono::milliseconds(20)) == start_folder_in_use) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return refused() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(refused(), 3) << "exactly one of the four keeps running";
}

// A stand-in for a running instance on a socket path: for each connection it reads the request line,
// then sends its lines one at a time, each after `pause` and read by the client before the next is
// written, and then hangs up or stays silent until the client goes.
class FakeInstance {
public:
    FakeInstance(const fs::path& socket, std::vector<std::string> lines, bool hang_up,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : lines_(std::move(lines)), hang_up_(hang_up), pause_(pause) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeInstance() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int connections() const { return connections_; }
    std::string request() const {
        std::lock_guard lock(m_);
        return request_;
    }

private:
    void serve() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string got;
            char ch = 0;
            while (::read(c, &ch, 1) == 1 && ch != '\n') got += ch;
            {
                std::lock_guard lock(m_);
                request_ = got;
            }
            for (const auto& l : lines_) {
                std::this_thread::sleep_for(pause_);
                std::string line = l + "\n";
                if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
                // Until the client has read it: the next line comes in a read of its own.
                eventually([&] {
                    int unread = 0;
                    return ::ioctl(c, SIOCOUTQ, &unread) != 0 || unread == 0;
                });
            }
            if (!hang_up_) {
                pollfd p{c, POLLIN, 0};
                ::poll(&p, 1, 10'000);
            }
            ::close(c);
            ++connections_;
        }
    }

    std::vector<std::string> lines_;
    bool hang_up_;
    std::chrono::milliseconds pause_;
    int fd_ = -1;
    std::atomic<int> connections_{0};
    mutable std::mutex m_;
    std::string request_;
    std::thread thread_;
};

TEST(Instance, ASecondLaunchReadsPastEventsToTheAnswerOfItsShow) {
    TempDir t;
    InstancePaths paths{t.path(), t / "x.lock", t / "x.sock"};
    const std::string event = R"({"event":"connections-changed","payload":null})";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        bool hang_up;
        std::optional<ShowOutcome> outcome;  // none: fails with `error`
        std::string error;
    } cases[] = {
        {"answer at once", {R"({"id":1,"ok":true,"result":null})"}, true, ShowOutcome::Shown, ""},
        {"events first, each in its own read", {event, event, R"({"id":1,"ok":true,"result":null})"}, true,
         ShowOutcome::Shown, ""},
        {"other lines first", {"not json", R"({"id":2,"ok":false,"error":"not ours"})", R"({"id":1,"ok":true})"}, true,
         ShowOutcome::Shown, ""},
        {"refused", {event, R"({"id":1,"ok":false,"error":"It runs headless here."})"}, true, std::nullopt,
         "It runs headless here."},
        {"an answer that is none", {R"({"id":1,"result":null})"}, true, std::nullopt, "gave an answer that is not one"},
        {"hangs up after events", {event}, true, ShowOutcome::HungUp, ""},
        {"silent", {event}, false, std::nullopt, "did not answer within 300 ms"},
    };
    for (const auto& c : cases) {
        fs::remove(paths.socket);
        FakeInstance fake(paths.socket, c.lines, c.hang_up);
        auto start = std::chrono::steady_clock::now();
        auto r = send_show(paths, std::chrono::milliseconds(300));
        if (c.outcome) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, *c.outcome) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
        }
        if (c.name == "silent") EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(Json::parse(fake.request())["command"], "show") << c.name;
    }
    // Nothing at the path, or a socket file nobody listens on (an instance that died): not listening.
    fs::remove(paths.socket);
    EXPECT_EQ(send_show(paths, std::chrono::milliseconds(300)).value(), ShowOutcome::NotListening);
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, paths.socket.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    EXPECT_EQ(send_show(paths, std::chrono::milliseconds(300)).value(), ShowOutcome::NotListening);
}

void no_op(int) {}

// Keeps sending SIGALRM to one thread, whose handler does not restart interrupted calls, until it ends.
class Interrupter {
public:
    explicit Interrupter(pthread_t target) {
        struct sigaction quiet {};
        quiet.sa_handler = no_op;
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = 0;  // no SA_RESTART: every wait under way fails with EINTR
        ::sigaction(SIGALRM, &quiet, &saved_);
        thread_ = std::thread([this, target] {
            while (!done_) {
                ::pthread_kill(target, SIGALRM);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++sent;
            }
        });
    }
    ~Interrupter() {
        done_ = true;
        thread_.join();
        ::sigaction(SIGALRM, &saved_, nullptr);
    }
    std::atomic<int> sent{0};

private:
    struct sigaction saved_ {};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The client itself: what it gives back for each kind of exchange, past what the show's words show.
TEST(Instance, TheClientReadsToItsAnswerWithinOneDeadline) {
    TempDir t;
    InstancePaths paths{t.path(), t / "x.lock", t / "x.sock"};
    using Kind = InstanceFailure::Kind;
    using std::chrono::milliseconds;
    const std::string event = R"({"event":"connections-changed","payload":null})";
    // Larger than a request line may be, within what the instance queues for one connection.
    const std::string big(2u << 20, 'x');
    // Longer than what may wait for a connection besides one answer, and than the client ever reads.
    const std::string huge(instance_max_queued, 'x');
    const std::string endless(instance_max_answer, 'x');
    auto answer = [](const std::string& result) { return R"({"id":1,"ok":true,"result":)" + result + "}"; };
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        bool hang_up = true;
        milliseconds pause{0};  // before each line
        milliseconds limit{10'000};
        bool interrupted = false;  // signals keep arriving during the wait
        std::optional<Json> result{};  // none: fails with `kind`
        Kind kind = Kind::System;
        std::string text{};
    } cases[] = {
        {.name = "the result as it came", .lines = {event, answer(R"({"a":[1,2.5,"x"]})")},
         .result = Json::parse(R"({"a":[1,2.5,"x"]})")},
        {.name = "no result is null", .lines = {R"({"id":1,"ok":true})"}, .result = Json(nullptr)},
        {.name = "ids that only look like ours", .lines = {R"({"id":"1","ok":true,"result":1})", R"({"id":10,"ok":true,"result":2})", answer("3")},
         .result = Json(3)},
        {.name = "a line the strict reader refuses is not the answer",
         .lines = {R"({"id":1,"ok":true,"ok":false})", answer("4")}, .result = Json(4)},
        {.name = "an answer larger than a request line", .lines = {event, answer('"' + big + '"')}, .result = Json(big)},
        {.name = "an answer longer than the instance queues besides it", .lines = {event, answer('"' + huge + '"')},
         .result = Json(huge)},
        {.name = "an answer longer than the client reads", .lines = {answer('"' + endless + '"')}, .kind = Kind::TooLong},
        {.name = "refused with its text", .lines = {R"({"id":1,"ok":false,"error":"No such connection."})"},
         .kind = Kind::Refused, .text = "No such connection."},
        {.name = "refused without a reason", .lines = {R"({"id":1,"ok":false})"}, .kind = Kind::Unreadable},
        {.name = "an ok that is not a yes or no", .lines = {R"({"id":1,"ok":"true","result":1})"}, .kind = Kind::Unreadable},
        {.name = "hangs up unanswered", .lines = {event}, .kind = Kind::HungUp},
        // A deadline started afresh at every event would outlast all of them and meet the hang-up.
        {.name = "events without end do not stretch the deadline", .lines = std::vector<std::string>(30, event),
         .pause = milliseconds(50), .limit = milliseconds(300), .kind = Kind::TimedOut},
        {.name = "a signal during the wait", .lines = {answer("5")}, .pause = milliseconds(150), .interrupted = true,
         .result = Json(5)},
    };
    for (const auto& c : cases) {
        fs::remove(paths.socket);
        FakeInstance fake(paths.socket, c.lines, c.hang_up, c.pause);
        std::optional<Interrupter> signals;
        if (c.interrupted) signals.emplace(::pthread_self());
        auto r = call_instance(paths, "list_connections", Json::object(), c.limit);
        if (c.interrupted) {
            EXPECT_GT(signals->sent, 10) << c.name << ": the wait was interrupted";
            signals.reset();
        }
        if (c.result) {
            ASSERT_TRUE(r) << c.name << ": kind " << static_cast<int>(r.error().kind) << " " << r.error().text;
            EXPECT_TRUE(*r == *c.result) << c.name << ": " << r->dump().substr(0, 200);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name << ": kind " << static_cast<int>(r.error().kind);
            EXPECT_EQ(r.error().text, c.text) << c.name;
        }
        auto request = Json::parse(fake.request());
        EXPECT_EQ(request, Json::parse(R"({"id":1,"command":"list_connections","args":{}})")) << c.name;
    }
    fs::remove(paths.socket);
    auto none = call_instance(paths, "list_connections", Json::object(), milliseconds(300));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, Kind::NotRunning);
}

// An instance that is ending closes its socket unanswered and then lets the lock go: a launch meanwhile
// keeps trying and becomes the next instance. One that holds the lock and never answers is reported.
TEST(Instance, ALaunchMeetingAnEndingInstanceBecomesTheNext) {
    TempDir t;
    fs::create_directories(t / "run");
    ::chmod((t / "run").c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_RUNTIME_DIR", (t / "run").c_str(), 1);
    auto paths = instance_paths(t / "data");
    ASSERT_TRUE(paths);
    {
        auto held = InstanceLock::try_acquire(*paths);
        ASSERT_TRUE(held && *held);
        auto start = std::chrono::steady_clock::now();
        auto silent = claim_instance(t / "data", true, std::chrono::milliseconds(300));
        ASSERT_FALSE(silent);
        EXPECT_NE(silent.error().message.find("did not answer within 300 ms"), std::string::npos) << silent.error().message;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

        auto ending = std::make_unique<FakeInstance>(paths->socket, std::vector<std::string>{}, true);
        std::optional<Result<Claim>> claim;
        std::thread launch([&] { claim = claim_instance(t / "data", true, std::chrono::seconds(10)); });
        EXPECT_TRUE(eventually([&] { return ending->connections() >= 2; })) << "it keeps asking";
        held->reset();  // the instance ends
        launch.join();
        ASSERT_TRUE(claim && *claim) << (claim && !*claim ? (*claim).error().message : "");
        EXPECT_TRUE((*claim)->lock.has_value()) << "the launch holds the lock now";
        EXPECT_FALSE(InstanceLock::try_acquire(*paths).value().has_value());
    }
    if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(Instance, RuntimeFolderMustBeTheUsersAlone) {
    TempDir t;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old != nullptr ? old : "";
    fs::path tmp_folder = fmt::format("/tmp/zelk-bridge-connect-{}", ::geteuid());

    fs::create_directories(t / "open");
    ::chmod((t / "open").c_str(), 0755);
    fs::create_directories(t / "mine");
    ::chmod((t / "mine").c_str(), 0700);
    fs::create_directory_symlink(t / "mine", t / "link");
    std::string deep = (t / std::string(90, 'd')).string();
    fs::create_directories(deep);
    ::chmod(deep.c_str(), 0700);

    // Without a usable runtime folder, one in the data folder: no other user can make it first, as
    // they can a fixed name in /tmp. Only a data folder too deep for a socket address falls back to /tmp.
    const fs::path own = t / "data" / "run";
    const fs::path deep_data = t / std::string(90, 'e') / "data";
    struct Case {
        std::optional<std::string> runtime;
        fs::path data;
        fs::path folder;
    } cases[] = {
        {(t / "mine").string(), t / "data", t / "mine"},
        {(t / "open").string(), t / "data", own},  // others can open it
        {(t / "link").string(), t / "data", own},  // a symbolic link
        {"relative/run", t / "data", own},
        {deep, t / "data", own},  // the socket's path would not fit an address
        {std::nullopt, t / "data", own},
        {std::nullopt, deep_data, tmp_folder},
    };
    for (const auto& c : cases) {
        if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        auto p = instance_paths(c.data);
        const std::string runtime = c.runtime.value_or("(unset)");
        ASSERT_TRUE(p) << runtime << ": " << p.error().message;
        EXPECT_EQ(p->folder, c.folder) << runtime;
        EXPECT_EQ(p->socket.parent_path(), c.folder);
        EXPECT_LE(p->socket.string().size(), 107u);
        EXPECT_EQ(file_mode(p->folder), 0700u);
    }
    // The key is the data folder: another folder, another socket.
    ::setenv("XDG_RUNTIME_DIR", (t / "mine").c_str(), 1);
    EXPECT_NE(instance_paths(t / "data")->socket, instance_paths(t / "data2")->socket);
    if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

// Another user who can reach the socket file (here: with the file-access capability kept) is still
// closed unanswered.
TEST(Instance, AnotherUsersConnectionIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Headless app;
    ASSERT_EQ(app.call("list_connections")["ok"], true);
    fs::path socket = wait_socket(app);
    pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_KEEPCAPS, 1);
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        const unsigned caps = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].permitted = data[0].effective = caps;
        if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(11);
        // The instance may close before the request is even written: no SIGPIPE for that.
        ::signal(SIGPIPE, SIG_IGN);
        Client c(socket);
        if (!c.connected()) ::_exit(12);
        std::string request = R"({"id": 1, "command": "list_connections", "args": {}})" "\n";
        [[maybe_unused]] auto n = ::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        ::_exit(c.line().has_value() ? 13 : 0);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10/11: could not become another user; 12: no connect; 13: it was answered";
    // The instance serves its own user as before.
    Client mine(socket);
    mine.send(R"({"id": 1, "command": "list_connections", "args": {}})");
    EXPECT_EQ(mine.answer(1).value()["ok"], true);
}

}  // namespace instance_test
}  // namespace zbc::test
