// The headless console's standard streams when their other ends misbehave: a reader of standard output
// that stalls or goes away, request lines past the cap, ids that only their text can carry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "support/raw_server.hpp"
#include "tunnel_rig.hpp"

namespace zbc::test {
namespace console_stream_test {

using namespace std::chrono_literals;


// Sends `lines` on one connection to the instance's socket and gives the first `count` lines that come
// back within `limit` (fewer when it passed).
std::vector<std::string> over_socket(const fs::path& socket, const std::string& lines, std::size_t count,
                                     std::chrono::milliseconds limit) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << socket;
    EXPECT_TRUE(RawServer::send_all(fd, lines));
    std::string all;
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = all.find('\n')) != std::string::npos; all.erase(0, nl + 1)) {
            Json j = Json::parse(all.substr(0, nl), nullptr, false);
            if (!j.contains("event")) out.push_back(all.substr(0, nl));
        }
    }
    ::close(fd);
    return out;
}

// Bytes waiting in a pipe, seen from either end.
int waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

Headless::Options with_tunnel(const fs::path& home, bool read_output) {
    store_connections(home / "data" / "com.zelk.bridge-connect",
                      {{client_json("c1", free_port()), "out start visitor success\nhang\n"}});
    return Headless::Options{.env = {{"BRIDGE_CONNECT_FRPC", standin().string()}},
                             .home = home,
                             .read_output = read_output};
}

// A request whose answer is about `size` bytes: its id, "<tag>-xxx…", carries them.
std::string bulky(int tag, std::size_t size) {
    return Json{{"id", std::to_string(tag) + "-" + std::string(size, 'x')}, {"command", "nope"}}.dump();
}

// How often each bulky request was answered, by tag.
std::map<std::string, int> bulky_answers(const Headless& app) {
    std::map<std::string, int> answered;
    for (const auto& line : app.lines()) {
        Json j = Json::parse(line);
        if (!j.contains("id") || !j["id"].is_string()) continue;
        std::string id = j["id"];
        ++answered[id.substr(0, id.find('-'))];
    }
    return answered;
}

TEST(ConsoleStream, AReaderThatNeverReadsHoldsUpNothingElse) {
    TempDir home;
    Headless app(with_tunnel(home.path(), /*read_output=*/false));
    const fs::path socket = socket_of(app);
    ASSERT_TRUE(eventually([&] {
        auto a = over_socket(socket, R"({"id":1,"command":"list_connections"})" "\n", 1, 5s);
        return !a.empty() && Json::parse(a[0])["result"][0]["status"]["state"] == "connected";
    }));
    // More answers than standard output's pipe holds; once it is full, nobody reads it.
    std::string flood;
    constexpr int bulk = 25;
    for (int i = 0; i < bulk; ++i) flood += bulky(i, 4000) + "\n";
    flood.pop_back();
    app.send_line(flood);
    ASSERT_TRUE(eventually([&] { return waiting(app.unread_output_fd()) >= 48 * 1024; }));

    // Each changes the connection's state, which is announced on standard output too.
    for (const char* command : {"reconnect", "check_database", "reconnect", "check_database"}) {
        SCOPED_TRACE(command);
        Json request = {{"id", command}, {"command", command}, {"args", {{"id", "c1"}}}};
        auto a = over_socket(socket, request.dump() + "\n", 1, 2s);
        ASSERT_EQ(a.size(), 1u) << "no answer within 2 s";
        EXPECT_EQ(Json::parse(a[0])["ok"], true) << a[0];
    }

    // Once read, every request sent on the console has its answer, once.
    app.read_output();
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
    auto answered = bulky_answers(app);
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(bulk));
    for (const auto& [tag, n] : answered) EXPECT_EQ(n, 1) << tag;
}

TEST(ConsoleStream, PastItsBoundTheConsoleReadsNoNewRequestAndLosesNone) {
    TempDir home;
    Headless app(Headless::Options{.home = home.path(), .read_output = false});
    // Three times the bound of answers, from a thread: the console stops taking them.
    constexpr int requests = 240;
    std::string flood;
    for (int i = 0; i < requests; ++i) flood += bulky(i, 100'000) + "\n";
    flood.pop_back();
    std::thread feeder([&] { app.send_line(flood); });
    // The program stopped reading standard input: its pipe fills up while the feeder still writes.
    EXPECT_TRUE(eventually([&] { return waiting(app.input_fd()) >= 60'000; }, 30s));
    app.read_output();
    feeder.join();
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
    auto answered = bulky_answers(app);
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(requests));
    for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
}

TEST(ConsoleStream, AReaderThatGoesAwayEndsTheConsoleInOrder) {
    TempDir home;
    Headless app(with_tunnel(home.path(), /*read_output=*/false));
    const fs::path config = app.data() / "frpc-c1.toml";
    ASSERT_TRUE(eventually([&] { return run_record(config, 1).has_value(); }));
    const int tunnel = (*run_record(config, 1))["pid"];
    ASSERT_TRUE(alive(tunnel));
    app.close_output();
    app.send_line(R"({"id":1,"command":"list_connections"})");
    const int status = app.wait_exit();
    const bool tunnel_left = alive(tunnel);
    if (tunnel_left) ::kill(tunnel, SIGKILL);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(tunnel_left) << "the tunnel outlived the program";
    EXPECT_NE(app.error_text().find("write standard output: Broken pipe (os error 32)\n"), std::string::npos)
        << app.error_text();
}

TEST(ConsoleStream, ALineLongerThanTheCapIsRefusedAndReadingGoesOn) {
    Headless app;
    const std::size_t cap = 1 << 20;
    // A request padded with spaces to `size` bytes before its newline.
    auto padded = [](std::size_t size) {
        std::string head = R"({"id":"p","command":"nope")";
        return head + std::string(size - head.size() - 1, ' ') + "}";
    };
    const std::string refused = "This line is longer than 1 MiB: no request takes that much.";
    struct {
        const char* name;
        std::string line;
        Json id;  // of the answer it gets
        std::string error;
    } cases[] = {
        {"just under the cap", padded(cap - 1), "p", "Unknown command `nope`."},
        {"at the cap", padded(cap), nullptr, refused},
        {"five times the cap", std::string(5 * cap, '['), nullptr, refused},
        {"five times the cap of JSON", padded(5 * cap), nullptr, refused},
        {"a short one after them", R"({"id":"p","command":"nope"})", "p", "Unknown command `nope`."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = "after-" + std::to_string(n++);
        const std::size_t before = app.lines().size();
        app.send_line(c.line);
        app.send_line(Json{{"id", marker}, {"command", "nope"}}.dump());
        ASSERT_TRUE(app.answer(marker).has_value());
        std::vector<Json> got;
        auto lines = app.lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            Json j = Json::parse(lines[i]);
            if (!j.contains("event")) got.push_back(j);
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], (Json{{"id", c.id}, {"ok", false}, {"error", c.error}}));
        EXPECT_EQ(got[1]["id"], marker);
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

class IdsAsSent : public ::testing::TestWithParam<bool> {};

TEST_P(IdsAsSent, EveryAnswerCarriesItsIdsTextAsItCame) {
    const bool socket = GetParam();
    Headless app;
    const std::string ids[] = {
        "1e400",
        "18446744073709551616",
        "-18446744073709551617",
        "-0",
        "1.0",
        "1E+2",
        "0.1000000000000000055511151231257827",
        R"("\u00e9\/")",
        R"([1, 2.50, {"a" : 1e400}])",
        "null",
    };
    for (const char* command : {"nope", "show"}) {
        SCOPED_TRACE(command);
        if (!socket && std::string(command) == "show") continue;  // only the socket knows it
        std::string batch;
        for (const auto& id : ids) batch += std::string(R"({"id": )") + id + R"(, "command": ")" + command + "\"}\n";
        std::vector<std::string> got;
        if (socket) {
            got = over_socket(socket_of(app), batch, std::size(ids), 20s);
        } else {
            const std::size_t before = app.lines().size();
            batch.pop_back();
            app.send_line(batch);
            ASSERT_TRUE(eventually([&] {
                got.clear();
                auto lines = app.lines();
                for (std::size_t i = before; i < lines.size(); ++i)
                    if (lines[i].find(R"("event")") == std::string::npos) got.push_back(lines[i]);
                return got.size() >= std::size(ids);
            }));
        }
        ASSERT_EQ(got.size(), std::size(ids));
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].substr(0, 6 + ids[i].size() + 1), "{\"id\":" + ids[i] + ",") << got[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IdsAsSent, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InstanceSocket" : "HeadlessConsole"; });

}  // namespace console_stream_test
}  // namespace zbc::test
