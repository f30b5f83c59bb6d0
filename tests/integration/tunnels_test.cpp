// Tunnels through the real program, headless, with the stand-in tunnel program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "support/raw_server.hpp"
#include "tunnel_rig.hpp"

namespace zbc::test {
namespace tunnels_test {

using namespace std::chrono_literals;

const std::string relay = "Cannot reach the Zelk relay. Check this PC's internet connection; it keeps trying.";

std::string door(int restart_first = 50, int restart_cap = 100) {
    return Json{{"timings", {{"restartFirst", restart_first}, {"restartCap", restart_cap}, {"stopPause", 100}}}}.dump();
}

// One run of the program over a data folder prepared beforehand.
struct App {
    explicit App(const std::vector<std::pair<Json, std::string>>& connections, std::string door_text = door(),
                 std::map<std::string, std::string> env = {}, std::optional<fs::path> program = std::nullopt) {
        data = home.path() / "data" / "com.zelk.bridge-connect";
        store_connections(data, connections);
        env.emplace("BRIDGE_CONNECT_FRPC", standin().string());
        env["ZBC_TEST_DOOR"] = std::move(door_text);
        Headless::Options o;
        o.env = std::move(env);
        o.home = home.path();
        o.program = std::move(program);
        app = std::make_unique<Headless>(o);
    }

    Json status(const std::string& id) {
        Json r = app->call("list_connections");
        if (!r["ok"].get<bool>()) return r;
        for (const auto& v : r["result"])
            if (v["id"] == id) return v["status"];
        return nullptr;
    }
    bool shows(const std::string& id, const std::string& state, const Json& message = nullptr) {
        Json s = status(id);
        return s.is_object() && s["state"] == state && s["message"] == message;
    }
    fs::path config(const std::string& id) { return data / ("frpc-" + id + ".toml"); }
    fs::path log(const std::string& id) { return data / ("frpc-" + id + ".log"); }
    int pid_of(const std::string& id, int attempt) { return (*run_record(config(id), attempt))["pid"]; }

    TempDir home;
    fs::path data;
    std::unique_ptr<Headless> app;
};

// Ends the program by end of input (signal 0) or by the signal, and checks how it exited.
void end_by(App& a, int signal) {
    if (signal == 0) {
        a.app->close_input();
        EXPECT_EQ(a.app->wait_exit(), 0);
    } else {
        a.app->kill(signal);
        EXPECT_EQ(a.app->wait_exit(), -signal);
    }
}

unsigned short hold_port(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool port_free(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int entries(int pid, const char* what) { return count_entries("/proc/" + std::to_string(pid) + "/" + what); }

TEST(Tunnels, ConnectsWithOneEventPerChange) {
    TempDir t;
    fs::path go = t / "go";
    std::string success = "out \\e[1;32m2026/01/01 10:00:00 [I] [visitor.go:117] start visitor success\\e[0m\n";
    App a({{client_json("c1", 14333), "waitfile " + go.string() + "\n" + success + success + success + "out done\nhang\n"}});
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "connecting"); }));
    ASSERT_TRUE(a.app->wait_events(1));
    write_file(go, "");
    std::string line = "2026/01/01 10:00:00 [I] [visitor.go:117] start visitor success\n";
    ASSERT_TRUE(eventually([&] { return read_file(a.log("c1")) == line + line + line + "done\n"; }));
    EXPECT_TRUE(a.shows("c1", "connected"));
    // The list can show a change a moment before its event is read.
    EXPECT_TRUE(a.app->wait_events(2));
    EXPECT_EQ(a.app->events(), 2);
    auto run = run_record(a.config("c1"), 1);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["args"], (Json{"-c", a.config("c1").string()}));
    EXPECT_EQ((*run)["stdin"], "");
    EXPECT_TRUE((*run)["stdinEnded"].get<bool>());
    EXPECT_EQ((*run)["fds"], (Json{0, 1, 2}));
}

TEST(Tunnels, ExitWhileConnectedRestartsWithAFreshLog) {
    TempDir t;
    fs::path go = t / "go";
    App a({{client_json("c1", 14333), "@1 out start visitor success\n@1 out first attempt\n@1 waitfile " + go.string() +
                                          "\n@1 exit 3\n@2 out second attempt\n@2 hang\n"}},
          door(1500, 3000));
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "connected"); }));
    // Connected comes with the first line; the second may still be on its way.
    EXPECT_TRUE(eventually([&] { return read_file(a.log("c1")) == "start visitor success\nfirst attempt\n"; }))
        << read_file(a.log("c1"));
    write_file(go, "");
    EXPECT_TRUE(eventually([&] { return a.shows("c1", "connecting", "The tunnel stopped (exit status: 3); restarting."); }));
    EXPECT_TRUE(eventually([&] { return read_file(a.log("c1")) == "second attempt\n"; }));
    EXPECT_TRUE(a.shows("c1", "connecting"));
}

TEST(Tunnels, ExitAfterATimeoutKeepsTheRelayMessage) {
    TempDir t;
    fs::path go = t / "go";
    App a({{client_json("c1", 14333), "@1 out start visitor success\n@1 out dial tcp: i/o timeout\n@1 waitfile " +
                                          go.string() + "\n@1 exit 1\n@2 hang\n"}},
          door(3000, 3000));
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "error", relay); }));
    int pid = a.pid_of("c1", 1);
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(a.shows("c1", "error", relay));
    EXPECT_TRUE(eventually([&] { return runs(a.config("c1")) == 2 && a.shows("c1", "connecting"); }));
}

TEST(Tunnels, AConfigurationTheProgramRefusesShowsAnErrorNotProgress) {
    const std::string refusal = "decode visitor at index 0: unmarshal VisitorConfig error: json: unknown field \"serverUsr\"";
    App a({{client_json("c1", 14333), "out " + refusal + "\nexit 1\n"}}, door(3000, 3000));
    EXPECT_TRUE(eventually([&] {
        return a.shows("c1", "error",
                       "The tunnel program stopped before it connected (exit status: 1): \"" + refusal +
                           "\". It tries again after a pause.");
    })) << a.status("c1").dump();
}

// The real program goes on listening while every connection through it fails: the card must not
// stay plainly connected, and comes back once a check through the tunnel passes.
TEST(Tunnels, ASharedPcThatDoesNotAnswerIsAnErrorUntilACheckPasses) {
    RawServer mysql(RawServer::speak_first(mysql_greeting("8.0.36")));
    TempDir t;
    fs::path go = t / "go";
    const unsigned short port = free_port();
    const std::string refused = "out \\e[0m\\e[1;33m2026-01-02 15:04:05.000 [W] [client/visitor/stcp.go:76] [ab12cd34ef56] "
                                "[db-visitor] dialRawVisitorConn error: start new visitor connection error: custom "
                                "listener for [room-user.db] doesn't exist\n";
    App a({{client_json("c1", port), "forward " + std::to_string(port) + " " + std::to_string(mysql.port()) +
                                         "\nout start visitor success\nwaitfile " + go.string() + "\n" + refused + "hang\n"}});
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "connected"); }));
    write_file(go, "");
    const std::string silent = "The shared PC does not answer through the Zelk relay: it may be off, offline or no "
                               "longer sharing. Ask its owner to check Zelk Bridge Connect there; this comes back by itself.";
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "error", silent); })) << a.status("c1").dump();
    Json checked = a.app->call("check_database", {{"id", "c1"}});
    ASSERT_EQ(checked["result"]["ok"], true) << checked.dump();
    EXPECT_TRUE(a.shows("c1", "connected")) << a.status("c1").dump();
}

// After a resume from suspend every tunnel starts afresh at once: one in its longest pause, and a
// connected one whose relay connection may be dead without anything knowing it yet.
TEST(Tunnels, AResumeStartsEveryTunnelAtOnce) {
    Json faked = {{"timings", {{"restartFirst", 60000}, {"restartCap", 60000}, {"stopPause", 100}}},
                  {"fault", {{"fakeResumeAfter", 1500}}}};
    App a({{client_json("c1", 14333), "@1 out dial tcp 127.0.0.1:7000: i/o timeout\n@1 exit 1\n@2 hang\n"},
           {client_json("c2", 14334), "out start visitor success\nhang\n"}},
          faked.dump());
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "error", relay) && a.shows("c2", "connected"); }));
    EXPECT_EQ(runs(a.config("c1")), 1);
    // The pause is a minute long: only the resume starts these second runs.
    EXPECT_TRUE(eventually([&] { return runs(a.config("c1")) == 2 && runs(a.config("c2")) == 2; }));
    EXPECT_TRUE(eventually([&] { return a.shows("c2", "connected"); }));
}

// The login manager's resume on the system bus (a private bus here, with a stand-in owning the login
// manager's name) restarts every tunnel at once; the same signal from any other program changes nothing.
TEST(Tunnels, TheLoginManagersResumeStartsEveryTunnelAndNoOtherProgramCanSayIt) {
    if (shell("command -v dbus-daemon && command -v dbus-send").status != 0)
        GTEST_SKIP() << "no dbus-daemon or dbus-send (packages dbus-daemon, dbus-bin)";
    TempDir t;
    ShellRun bus = shell("dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                         (t / "bus").string());
    ASSERT_EQ(bus.status, 0) << bus.out;
    std::istringstream started(bus.out);
    std::string address, pid;
    std::getline(started, address);
    std::getline(started, pid);
    ASSERT_FALSE(address.empty());
    struct Stop {
        int pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop{std::stoi(pid)};

    const fs::path ready = t / "ready";
    std::unique_ptr<FILE, int (*)(FILE*)> login(
        ::popen(("exec " + double_path("login1-double").string() + " '" + address + "' hold " + ready.string()).c_str(), "w"),
        ::pclose);
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    auto say = [&](const char* line) {
        std::fputs(line, login.get());
        std::fflush(login.get());
    };

    Json faked = {{"timings", {{"restartFirst", 60000}, {"restartCap", 60000}, {"stopPause", 100}}}};
    App a({{client_json("c1", 14333), "@1 out dial tcp 127.0.0.1:7000: i/o timeout\n@1 exit 1\nhang\n"},
           {client_json("c2", 14334), "out start visitor success\nhang\n"}},
          faked.dump(), {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "error", relay) && a.shows("c2", "connected"); }));
    // Heard from once the program asked the bus for the signal (it follows the name's owner before that).
    ASSERT_TRUE(eventually([&] {
        return shell("dbus-send --bus='" + address + "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules")
                   .out.find("member='PrepareForSleep'") != std::string::npos;
    }));
    say("resume\n");
    EXPECT_TRUE(eventually([&] { return runs(a.config("c1")) == 2 && runs(a.config("c2")) == 2; }))
        << runs(a.config("c1")) << ", " << runs(a.config("c2"));
    ASSERT_TRUE(eventually([&] { return a.shows("c2", "connected"); }));
    const int c1 = runs(a.config("c1")), c2 = runs(a.config("c2"));
    say("sleep\n");
    ShellRun spoof = shell(double_path("login1-double").string() + " '" + address + "' spoof 2>&1");
    ASSERT_EQ(spoof.status, 0) << spoof.out;
    std::this_thread::sleep_for(1s);  // what would follow a heard signal follows within milliseconds
    EXPECT_EQ(runs(a.config("c1")), c1);
    EXPECT_EQ(runs(a.config("c2")), c2);
    say("resume\n");
    EXPECT_TRUE(eventually([&] { return runs(a.config("c1")) == c1 + 1 && runs(a.config("c2")) == c2 + 1; }))
        << "runs before: " << c1 << ", " << c2 << "; now: " << runs(a.config("c1")) << ", " << runs(a.config("c2"));
}

// A real network change, in a network namespace this test makes (as root; skipped elsewhere): an address
// on a dummy interface starts every tunnel that is not connected at once, and leaves a connected one be.
TEST(Tunnels, AnAddressChangeStartsTheTunnelsThatAreNotConnected) {
    int outer = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outer, 0);
    if (::unshare(CLONE_NEWNET) != 0) {
        int e = errno;
        ::close(outer);
        GTEST_SKIP() << "cannot make a network namespace here: " << std::strerror(e);
    }
    // This thread (and what it starts) goes back to the machine's network when the test ends.
    struct Back {
        int fd;
        ~Back() {
            ::setns(fd, CLONE_NEWNET);
            ::close(fd);
        }
    } back{outer};
    // A dummy interface, or a veth pair where the kernel has no dummy driver.
    ShellRun made = shell("ip link set lo up 2>&1 && { ip link add zbc0 type dummy 2>/dev/null || "
                          "ip link add zbc0 type veth peer name zbc1 2>&1; }");
    ASSERT_EQ(made.status, 0) << made.out;

    Json faked = {{"timings", {{"restartFirst", 60000}, {"restartCap", 60000}, {"stopPause", 100}}}};
    App a({{client_json("c1", 14333), "@1 out dial tcp 127.0.0.1:7000: i/o timeout\n@1 exit 1\n@2 hang\n"},
           {client_json("c2", 14334), "out start visitor success\nhang\n"}},
          faked.dump());
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "error", relay) && a.shows("c2", "connected"); }));
    EXPECT_EQ(runs(a.config("c1")), 1);
    ShellRun changed = shell("ip addr add 10.77.0.1/24 dev zbc0 2>&1 && ip link set zbc0 up 2>&1");
    ASSERT_EQ(changed.status, 0) << changed.out;
    // The pause is a minute long: only the change starts this second run.
    EXPECT_TRUE(eventually([&] { return runs(a.config("c1")) == 2; }));
    EXPECT_EQ(runs(a.config("c2")), 1);
    EXPECT_TRUE(a.shows("c2", "connected"));
}

TEST(Tunnels, APortHeldByTheTestGivesThePortSentence) {
    int held;
    unsigned short port = hold_port(held);
    App a({{client_json("c1", port), "listen " + std::to_string(port) + "\nhang\n"}});
    std::string want = "Port " + std::to_string(port) +
                       " is in use by another program on this PC. Remove this connection and add it again on another port.";
    EXPECT_TRUE(eventually([&] { return a.shows("c1", "error", want); }));
    ::close(held);
}

TEST(Tunnels, ProgramProblemsShowTheirSentenceAndArePickedUpOnceFixed) {
    const std::string missing = "frpc is missing from this installation ({}). " + test::without_frpc;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string message;  // "{}" is the path
    } cases[] = {
        {"missing", [](const fs::path&) {}, missing},
        {"broken link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
         missing},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Could not start frpc: Permission denied (os error 13)"},
        {"not executable",
         [](const fs::path& p) {
             fs::copy_file(standin(), p);
             ::chmod(p.c_str(), 0644);
         },
         "Could not start frpc: Permission denied (os error 13)"},
        {"no executable format",
         [](const fs::path& p) {
             write_file(p, "just some text\n");
             ::chmod(p.c_str(), 0755);
         },
         "Could not start frpc: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir bin;
        fs::path frpc = bin / "frpc";
        c.make(frpc);
        std::string message = c.message;
        if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, frpc.string());
        App a({{client_json("c1", 14333), "out start visitor success\nhang\n"}}, door(),
              {{"BRIDGE_CONNECT_FRPC", frpc.string()}});
        ASSERT_TRUE(eventually([&] { return a.shows("c1", "error", message); }));
        // Let several retries pass: each fails the same way and announces nothing.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(a.app->events(), 2);
        EXPECT_TRUE(a.shows("c1", "error", message));
        fs::path ready = bin / "ready";
        fs::copy_file(standin(), ready);
        // Swapped in one step: a retry between a removal and a rename would meet no program at all.
        const bool there = fs::symlink_status(frpc).type() != fs::file_type::not_found;
        ASSERT_EQ(::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, frpc.c_str(), there ? RENAME_EXCHANGE : 0), 0);
        std::error_code ec;
        fs::remove_all(ready, ec);
        EXPECT_TRUE(eventually([&] { return a.shows("c1", "connected"); }));
        EXPECT_TRUE(a.app->wait_events(4));  // the list can show "connected" a moment before its event is read
        EXPECT_EQ(a.app->events(), 4);
    }
}

TEST(Tunnels, ReconnectAndRemove) {
    unsigned short port = free_port();
    App a({{client_json("c1", port), "listen " + std::to_string(port) + "\nout start visitor success\nhang\n"}});
    ASSERT_TRUE(eventually([&] { return a.shows("c1", "connected"); }));
    int first = a.pid_of("c1", 1);
    EXPECT_TRUE(a.app->call("reconnect", {{"id", "c1"}})["ok"].get<bool>());
    ASSERT_TRUE(eventually([&] { return runs(a.config("c1")) == 2 && a.shows("c1", "connected"); }));
    EXPECT_FALSE(alive(first));
    int second = a.pid_of("c1", 2);
    EXPECT_TRUE(alive(second));
    EXPECT_FALSE(port_free(port));
    EXPECT_TRUE(a.app->call("remove_connection", {{"id", "c1"}})["ok"].get<bool>());
    EXPECT_TRUE(port_free(port));  // at once
    EXPECT_FALSE(alive(second));
    EXPECT_FALSE(fs::exists(a.config("c1")));
    EXPECT_FALSE(fs::exists(a.log("c1")));
    EXPECT_EQ(a.app->call("list_connections")["result"], Json::array());
    EXPECT_TRUE(children_of(a.app->pid()).empty());
}

// A reconnect racing a removal either comes first and is stopped, or finds the connection gone: no
// tunnel is left for an id no longer stored. Many tries, so the calls meet in every order.
TEST(Tunnels, NoTunnelRunsForARemovedConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // sent back to back, no answer awaited between them
    } cases[] = {
        {"remove, then reconnect", {"remove_connection", "reconnect"}},
        {"reconnect, then remove", {"reconnect", "remove_connection"}},
        {"remove between reconnects", {"reconnect", "remove_connection", "reconnect"}},
    };
    constexpr int tries = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<Json, std::string>> list;
        for (int i = 0; i < tries; ++i)
            list.emplace_back(client_json("r" + std::to_string(i), static_cast<unsigned short>(15000 + i)), "hang\n");
        App a(list);
        auto id_of = [](int i) { return "r" + std::to_string(i); };
        int sent = 0;
        for (int i = 0; i < tries; ++i) {
            ASSERT_TRUE(eventually([&] { return runs(a.config(id_of(i))) >= 1; }));
            std::vector<std::string> ids;
            for (const auto& command : c.commands) {
                ids.push_back("q" + std::to_string(sent++));
                a.app->send_line(Json{{"id", ids.back()}, {"command", command}, {"args", {{"id", id_of(i)}}}}.dump());
            }
            for (std::size_t k = 0; k < ids.size(); ++k) {
                auto answer = a.app->answer(ids[k]);
                ASSERT_TRUE(answer) << ids[k];
                if (c.commands[k] == "remove_connection") EXPECT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
                else if (!(*answer)["ok"].get<bool>()) EXPECT_EQ((*answer)["error"], "Connection not found.");
            }
        }
        EXPECT_EQ(a.app->call("list_connections")["result"], Json::array());
        for (int i = 0; i < tries; ++i) {
            SCOPED_TRACE(id_of(i));
            const fs::path config = a.config(id_of(i));
            EXPECT_TRUE(eventually([&] {
                for (int n = 1; n <= runs(config); ++n)
                    if (alive((*run_record(config, n))["pid"])) return false;
                return true;
            }, 1s));
            // Every attempt opens the log afresh, so an attempt after the removal leaves one.
            EXPECT_FALSE(fs::exists(a.log(id_of(i))));
            EXPECT_FALSE(fs::exists(config));
        }
        EXPECT_TRUE(eventually([&] { return children_of(a.app->pid()).empty(); }));
    }
}

TEST(Tunnels, NoTunnelOutlivesTheProgram) {
    struct Case {
        const char* name;
        int signal;  // 0: end of input
    } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a({{client_json("c1", 14333), "ignoreterm\nout start visitor success\nhang\n"},
               {client_json("c2", 14334), "ignoreterm\nout start visitor success\nhang\n"}});
        ASSERT_TRUE(eventually([&] { return a.shows("c1", "connected") && a.shows("c2", "connected"); }));
        std::vector<int> pids{a.pid_of("c1", 1), a.pid_of("c2", 1)};
        end_by(a, c.signal);
        for (int pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
    }
}

// A tunnel program that starts a process of its own: that process, which keeps the tunnel's streams,
// ends with the tunnel however the tunnel ends, and the program's end is still seen.
TEST(Tunnels, WhatATunnelProgramStartedEndsWithIt) {
    enum class End { Remove, Quit, Kill, ProgramExits };
    struct Case {
        const char* name;
        End end;
    } cases[] = {{"remove", End::Remove}, {"end of input", End::Quit}, {"SIGKILL", End::Kill},
                 {"the tunnel program exits", End::ProgramExits}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        fs::path go = t / "go";
        App a({{client_json("c1", 14333), "@1 forkhang\n@1 out start visitor success\n@1 waitfile " + go.string() +
                                              "\n@1 exit 0\n@2+ hang\n"}},
              door(3000, 3000));
        ASSERT_TRUE(eventually([&] { return a.shows("c1", "connected"); }));
        fs::path forked = a.config("c1").string() + ".forked1";
        int grandchild = 0;
        ASSERT_TRUE(eventually([&] {
            grandchild = fs::exists(forked) ? std::atoi(read_file(forked).c_str()) : 0;
            return grandchild > 0;
        }));
        int leader = a.pid_of("c1", 1);
        ASSERT_TRUE(alive(grandchild));
        switch (c.end) {
            case End::Remove:
                EXPECT_TRUE(a.app->call("remove_connection", {{"id", "c1"}})["ok"].get<bool>());
                break;
            case End::Quit:
                a.app->close_input();
                EXPECT_EQ(a.app->wait_exit(), 0);
                break;
            case End::Kill:
                a.app->kill(SIGKILL);
                EXPECT_EQ(a.app->wait_exit(), -SIGKILL);
                break;
            case End::ProgramExits:
                write_file(go, "");
                EXPECT_TRUE(eventually([&] {
                    return a.shows("c1", "connecting", "The tunnel stopped (exit status: 0); restarting.");
                }));
                break;
        }
        EXPECT_TRUE(eventually([&] { return !alive(leader) && !alive(grandchild); })) << leader << " " << grandchild;
    }
}

// A flood of output keeps the log at most twice its limit: past the limit it becomes the one older log,
// and the two hold the latest lines in order.
TEST(Tunnels, TheLogIsKeptBelowTwiceItsLimit) {
    constexpr std::uintmax_t limit = 5 * 1024 * 1024;  // the program's
    const std::string text = "[I] [proxy.go:1] a line of tunnel output, long enough to fill";
    struct Case {
        const char* name;
        long lines;
        bool rotated;
    } cases[] = {{"below the limit", 1000, false}, {"past it twice", 250'000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a({{client_json("c1", 14333), "flood " + std::to_string(c.lines) + " " + text + "\nout start visitor success\nhang\n"}});
        ASSERT_TRUE(eventually([&] { return a.shows("c1", "connected"); }, 60s));
        fs::path old = a.log("c1").string() + ".1";
        std::string kept = (fs::exists(old) ? read_file(old) : std::string()) + read_file(a.log("c1"));
        EXPECT_EQ(fs::exists(old), c.rotated);
        if (c.rotated) {
            EXPECT_GE(fs::file_size(old), limit);
            EXPECT_LT(fs::file_size(old), limit + 1024);
            EXPECT_LT(fs::file_size(a.log("c1")), limit + 1024);
        }
        // Whole lines, consecutive, ending with the last one.
        std::istringstream in(kept);
        std::string line;
        long expect = -1;
        bool in_order = true;
        while (std::getline(in, line) && line != "start visitor success") {
            ASSERT_TRUE(line.starts_with(text + " ")) << line;
            long n = std::atol(line.c_str() + text.size() + 1);
            if (expect >= 0 && n != expect) in_order = false;
            expect = n + 1;
        }
        EXPECT_TRUE(in_order);
        EXPECT_EQ(expect, c.lines + 1);
        EXPECT_EQ(line, "start visitor success");
        EXPECT_TRUE(a.app->call("remove_connection", {{"id", "c1"}})["ok"].get<bool>());
        EXPECT_FALSE(fs::exists(old));
        EXPECT_FALSE(fs::exists(a.log("c1")));
    }
}

TEST(Tunnels, FindsFrpcBesideTheProgram) {
    TempDir bin;
    fs::copy_file(program(), bin / "zelk-bridge-connect");
    fs::copy_file(standin(), bin / "frpc");
    App a({{client_json("c1", 14333), "out start visitor success\nhang\n"}}, door(), {{"BRIDGE_CONNECT_FRPC", ""}},
          bin / "zelk-bridge-connect");
    EXPECT_TRUE(eventually([&] { return a.shows("c1", "connected"); }));
    EXPECT_EQ((*run_record(a.config("c1"), 1))["args"], (Json{"-c", a.config("c1").string()}));
}

TEST(Tunnels, RestartStormsLeaveNoZombieDescriptorOrThread) {
    TempDir t;
    fs::path go = t / "go";
    std::vector<std::pair<Json, std::string>> list;
    for (int i = 0; i < 3; ++i)
        list.emplace_back(client_json("q" + std::to_string(i), static_cast<unsigned short>(14333 + i)),
                          "waitfile " + go.string() + "\nexit 0\n");
    // No system bus: the sleep watch, a few seconds after the start, would add its bus connection (and
    // the blocking pool's threads) to what is counted.
    App a(list, door(1, 2), {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (t / "no-bus").string()}});
    auto total_runs = [&] {
        int n = 0;
        for (int i = 0; i < 3; ++i) n += runs(a.config("q" + std::to_string(i)));
        return n;
    };
    ASSERT_TRUE(eventually([&] { return total_runs() == 3; }));
    // Every tunnel holds one waiting process and its log now: the baseline. A spawned tunnel opens its
    // log only once its task runs again, so counting children alone can catch it before then.
    auto open_logs = [&] {
        std::string fds = descriptor_list(a.app->pid());
        int n = 0;
        for (std::size_t at = fds.find(".log\n"); at != std::string::npos; at = fds.find(".log\n", at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return children_of(a.app->pid()).size() == 3 && open_logs() == 3; }));
    int fds = entries(a.app->pid(), "fd"), threads = entries(a.app->pid(), "task");
    const std::string fds_before = descriptor_list(a.app->pid());
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return total_runs() >= 300; }, 60s));
    for (int round = 0; round < 30; ++round)
        for (int i = 0; i < 3; ++i) a.app->send_line(Json{{"id", "r" + std::to_string(round * 3 + i)}, {"command", "reconnect"},
                                                          {"args", {{"id", "q" + std::to_string(i)}}}}.dump());
    for (int i = 0; i < 3; ++i) write_file(a.config("q" + std::to_string(i)), "hang\n");
    ASSERT_TRUE(a.app->answer("r89"));
    // Once every tunnel waits in a hanging process again, the program holds what it held before.
    EXPECT_TRUE(eventually([&] {
        auto kids = children_of(a.app->pid());
        if (kids.size() != 3) return false;
        for (int k : kids)
            if (!alive(k)) return false;
        return entries(a.app->pid(), "fd") == fds;
    }, 20s)) << entries(a.app->pid(), "fd") << " vs " << fds << "\nbefore:\n" << fds_before << "after:\n"
              << descriptor_list(a.app->pid());
    EXPECT_EQ(entries(a.app->pid(), "task"), threads);
}

// `count` stored connections m0, m1, ... each running `script`.
std::vector<std::pair<Json, std::string>> many(int count, const std::string& script) {
    std::vector<std::pair<Json, std::string>> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(client_json("m" + std::to_string(i), static_cast<unsigned short>(20000 + i)), script);
    return list;
}

// The program started through sh with its limit of open files set first: `ulimit ARGS`.
fs::path limited_program(const TempDir& t, const std::string& ulimit_args) {
    fs::path script = t / "limited";
    write_file(script, "#!/bin/sh\nulimit " + ulimit_args + " || exit 99\nexec " + program().string() + " \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// How many connections list_connections shows connected; the first other status, for a failure's message.
std::pair<int, Json> connected_count(Headless& app) {
    Json r = app.call("list_connections", Json::object(), 30s);
    int n = 0;
    Json other;
    for (const auto& v : r["result"]) {
        if (v["status"].is_object() && v["status"]["state"] == "connected") ++n;
        else if (other.is_null()) other = v["status"];
    }
    return {n, other};
}

// Four descriptors a tunnel: under the common soft limit of 1024, 600 tunnels run only once the program
// has raised it to the hard limit.
TEST(Tunnels, SixHundredTunnelsRunUnderASoftLimitOf1024OpenFiles) {
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 4096) GTEST_SKIP() << "the hard limit here is " << rl.rlim_max;
    TempDir t;
    App a(many(600, "out start visitor success\nhang\n"), door(), {}, limited_program(t, "-Sn 1024"));
    std::pair<int, Json> seen;
    EXPECT_TRUE(eventually([&] { return (seen = connected_count(*a.app)).first == 600; }, 60s))
        << seen.first << " connected; another shows " << seen.second.dump();
}

// A stop while many tunnels wait to start starts none of them. The test build holds every start after
// the first five, as a spawner still busy would, so the rest are queued when the stop begins.
TEST(Tunnels, AStopStartsNoTunnelStillQueued) {
    struct Case {
        const char* name;
        int signal;  // 0: end of input
    } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json held = Json::parse(door());
        held["fault"] = {{"holdTunnelStartsAfter", 5}};
        App a(many(200, "hang\n"), held.dump());
        auto started = [&] {
            int n = 0;
            for (int i = 0; i < 200; ++i) n += runs(a.config("m" + std::to_string(i)));
            return n;
        };
        ASSERT_TRUE(eventually([&] { return started() == 5; })) << started();
        end_by(a, c.signal);
        EXPECT_EQ(started(), 5);
    }
}

}  // namespace tunnels_test
}  // namespace zbc::test
