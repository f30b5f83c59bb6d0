// Hundreds of requests in flight at once, on the headless console and on the instance's socket, quick
// and slow, good and bad, with ids of every JSON shape: each is answered exactly once under its own id,
// in whatever order they end, also when the sender has already ended its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "support/raw_server.hpp"
#include "tunnel_rig.hpp"

namespace zbc::test {
namespace console_load_test {

using namespace std::chrono_literals;

constexpr int requests = 480;

// What one request is and what its answer must say.
struct Kind {
    const char* command;
    Json args;
    bool ok;
    std::string error;  // when not ok
};


// Writes `batch` to the socket, ends the sending side, and reads every line until the instance closes.
std::vector<std::string> socket_round(const fs::path& socket, const std::string& batch) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << socket;
    EXPECT_TRUE(RawServer::send_all(fd, batch));
    ::shutdown(fd, SHUT_WR);
    std::string all;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(all.substr(at, nl - at));
    return lines;
}

class ConsoleLoad : public ::testing::TestWithParam<bool> {};

TEST_P(ConsoleLoad, EveryRequestInFlightIsAnsweredOnceUnderItsId) {
    const bool over_socket = GetParam();
    TempDir home;
    const fs::path data = home.path() / "data" / "com.zelk.bridge-connect";
    // c1's tunnel accepts connections and never speaks, so each database check waits out its read limit.
    const unsigned short slow_port = free_port();
    store_connections(data, {{client_json("c1", slow_port), "listen " + std::to_string(slow_port) +
                                                                  "\nout start visitor success\nhang\n"},
                             {client_json("c2", free_port()), "out start visitor success\nhang\n"}});
    Json door = {{"timings",
                  {{"restartFirst", 50}, {"stopPause", 50}, {"probeReadTunnel", 300}, {"probeRetryReadTunnel", 100}}}};
    Headless app(Headless::Options{
        .env = {{"BRIDGE_CONNECT_FRPC", standin().string()}, {"ZBC_TEST_DOOR", door.dump()}}, .home = home.path()});
    ASSERT_TRUE(eventually([&] {
        Json l = app.call("list_connections");
        return l["ok"] == true && l["result"].size() == 2 && l["result"][0]["status"]["state"] == "connected";
    }));

    // Every 80th is a slow check (the probe threads are few); the other checks find nothing listening.
    const Kind slow = {"check_database", {{"id", "c1"}}, true, ""};
    const Kind kinds[] = {
        {"check_database", {{"id", "c2"}}, true, ""},
        {"list_connections", Json::object(), true, ""},
        {"reconnect", {{"id", "c2"}}, true, ""},
        {"default_port", Json::object(), true, ""},
        {"update_state", Json::object(), true, ""},
        {"reconnect", {{"id", "nobody"}}, false, "Connection not found."},
        {"drop_everything", Json::object(), false, "Unknown command `drop_everything`."},
        {"check_database", {{"id", 7}}, false,
         "invalid args `id` for command `check_database`: invalid type: integer `7`, expected a string"},
    };
    constexpr int kind_count = static_cast<int>(std::size(kinds));
    auto kind_of = [&](int i) -> const Kind& { return i % 80 == 0 ? slow : kinds[i % kind_count]; };
    // Ids of every shape, each one distinct as JSON.
    auto id_of = [](int i) -> Json {
        switch (i % 4) {
            case 0: return i;
            case 1: return "r" + std::to_string(i);
            case 2: return Json{{"n", i}, {"tag", "x"}};
            default: return Json::array({i, nullptr, true});
        }
    };

    std::string batch;
    for (int i = 0; i < requests; ++i) {
        const Kind& k = kind_of(i);
        batch += Json{{"id", id_of(i)}, {"command", k.command}, {"args", k.args}}.dump() + "\n";
    }

    // All of them in one write, then the end of input, and only then the answers are read: the
    // program answers everything it was asked before it lets go.
    std::vector<std::string> out;
    if (over_socket) {
        batch.pop_back();  // the last request ends with the input, not with a line feed
        out = socket_round(socket_of(app), batch);
        app.close_input();
        EXPECT_EQ(app.wait_exit(), 0);
    } else {
        const std::size_t before = app.lines().size();
        batch.pop_back();
        app.send_line(batch);
        app.close_input();
        EXPECT_EQ(app.wait_exit(), 0);
        auto all = app.lines();
        out.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    // The answers, by id, with their place in the output.
    std::map<std::string, std::vector<std::pair<std::size_t, Json>>> seen;
    for (std::size_t n = 0; n < out.size(); ++n) {
        Json j = Json::parse(out[n]);
        if (j.contains("event")) continue;
        seen[j["id"].dump()].emplace_back(n, j);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        const Kind& k = kind_of(i);
        const std::string id = id_of(i).dump();
        SCOPED_TRACE(id + " " + k.command);
        auto it = seen.find(id);
        ASSERT_NE(it, seen.end()) << "never answered";
        ASSERT_EQ(it->second.size(), 1u) << "answered " << it->second.size() << " times";
        const Json& a = it->second.front().second;
        EXPECT_EQ(a["id"], id_of(i));
        ASSERT_EQ(a["ok"], k.ok) << a.dump();
        if (!k.ok) EXPECT_EQ(a["error"], k.error);
        else if (std::string(k.command) == "list_connections") EXPECT_EQ(a["result"].size(), 2u);
        else if (std::string(k.command) == "check_database") EXPECT_TRUE(a["result"].is_object()) << a.dump();
    }
    // They ran side by side: the first slow check was still out when the quick requests behind it answered.
    EXPECT_GT(seen[id_of(0).dump()].front().first, seen[id_of(1).dump()].front().first);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConsoleLoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InstanceSocket" : "HeadlessConsole"; });

}  // namespace console_load_test
}  // namespace zbc::test
