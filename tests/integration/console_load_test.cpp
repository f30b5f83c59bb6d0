// Hundreds of requests in flight on the headless console at once, quick and slow, good and bad, with
// ids of every JSON shape: each is answered exactly once under its own id, in whatever order they end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tunnel_rig.hpp"

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

constexpr int requests = 480;

// What one request is and what its answer must say.
struct Kind {
    const char* command;
    Json args;
    bool ok;
    std::string error;  // when not ok
};

TEST(ConsoleLoad, EveryRequestInFlightIsAnsweredOnceUnderItsId) {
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

    const std::size_t lines_before = app.lines().size();
    std::string batch;
    for (int i = 0; i < requests; ++i) {
        const Kind& k = kind_of(i);
        batch += Json{{"id", id_of(i)}, {"command", k.command}, {"args", k.args}}.dump() + "\n";
    }
    batch.pop_back();
    app.send_line(batch);  // all of them in one write, before any answer is looked at

    // The answers, by id, in the order they came out.
    std::map<std::string, std::vector<std::pair<std::size_t, Json>>> seen;
    auto collect = [&] {
        seen.clear();
        auto all = app.lines();
        for (std::size_t n = lines_before; n < all.size(); ++n) {
            Json j = Json::parse(all[n]);
            if (j.contains("event")) continue;
            seen[j["id"].dump()].emplace_back(n, j);
        }
        std::size_t answers = 0;
        for (const auto& [id, list] : seen) answers += list.size();
        return answers;
    };
    ASSERT_TRUE(eventually([&] { return collect() >= requests; }, 60s)) << collect() << " of " << requests;
    // End of input lets every request finish; an answer given twice would be in the output by then.
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    collect();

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

}  // namespace
}  // namespace zbc::test
