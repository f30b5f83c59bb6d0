// The real program, driven headless as a user's script would.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/support.hpp"

namespace zbc::test {
namespace headless_test {

std::string stored(const std::string& id, unsigned short port) {
    return R"({"id": ")" + id + R"(", "kind": {"type": "database", "port": )" + std::to_string(port) +
           R"(, "db": "mysql"}, "customerName": "Acme", "pcName": "PC", "server": "s", "createdAt": "2026-01-02T03:04:05Z"})";
}

TEST(Headless, EmptyFolderAnswersTheBasics) {
    Headless app;
    auto list = app.call("list_connections");
    EXPECT_EQ(list, Json::parse(R"({"id": 1, "ok": true, "result": []})"));

    auto port = app.call("default_port");
    ASSERT_TRUE(port["ok"]);
    unsigned p = port["result"];
    EXPECT_GE(p, 14333u);
    EXPECT_LE(p, 14432u);

    int before = app.events();
    auto removed = app.call("remove_connection", {{"id", "nope"}});
    EXPECT_EQ(removed["ok"], true);
    EXPECT_EQ(removed["result"], nullptr);
    EXPECT_TRUE(app.wait_events(before + 1));

    auto again = app.call("reconnect", {{"id", "nope"}});
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["error"], "Connection not found.");

    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// What a headless run maps: no Qt at any time, and libcurl (with its thirty libraries) and libarchive
// only once a call needs them; a service call loads libcurl, which shows the maps are read right.
TEST(Headless, MapsNoQtAndNoServiceLibraryUntilACallNeedsIt) {
    auto maps_of = [](int pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); };
    auto maps = [](const std::string& text, const std::string& name) { return text.find(name) != std::string::npos; };
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--serve"}}) {
        SCOPED_TRACE(args.empty() ? "--headless" : "--headless --serve");
        Headless app(Headless::Options{.env = {{"BRIDGE_URL", "http://127.0.0.1:" + std::to_string(free_port())},
                                               {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}},
                                       .args = args});
        if (args.empty()) {
            ASSERT_EQ(app.call("list_connections")["ok"], true) << app.error_text();
        } else {
            ASSERT_FALSE(socket_of(app).empty()) << app.error_text();
        }
        const std::string before = maps_of(app.pid());
        for (std::string lib : {"libQt6", "libcurl", "libarchive", "desktop.so"})
            EXPECT_FALSE(maps(before, lib)) << lib << " is mapped:\n" << before;
        if (!args.empty()) {
            app.kill(SIGTERM);
            EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
            continue;
        }
        // The service is a closed port: the call fails, after libcurl was loaded for it.
        Json refused = app.call("add_share", {{"code", "ABCDEFGHJKLM"}});
        EXPECT_NE(refused.value("error", "").find("Could not reach Zelk Bridge"), std::string::npos) << refused.dump();
        const std::string after = maps_of(app.pid());
        EXPECT_TRUE(maps(after, "libcurl")) << after;
        EXPECT_FALSE(maps(after, "libQt6")) << after;
        app.close_input();
        EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
    }
}

TEST(Headless, BadRequestsGetAClearErrorAndChangeNothing) {
    TempDir home;
    write_file(data_in(home.path()) / "connections.json", "[" + stored("abc", 15001) + "]");
    Headless app(Headless::Options{.home = home.path()});
    std::string before = read_file(app.data() / "connections.json");
    struct {
        Json args;
        std::string command;
        std::string error;
    } cases[] = {
        {Json::object(), "drop_everything", "Unknown command `drop_everything`."},
        {{{"code", "TQ-AAAA-BBBB-CCCC"}, {"port", "x"}}, "add_database",
         "invalid args `port` for command `add_database`: invalid type: string, expected u16"},
        {{{"code", "TQ-AAAA-BBBB-CCCC"}, {"port", 65536}}, "add_database",
         "invalid args `port` for command `add_database`: invalid value: integer `65536`, expected u16"},
        {{{"code", "TQ-AAAA-BBBB-CCCC"}, {"port", 1.5}}, "add_database",
         "invalid args `port` for command `add_database`: invalid type: floating point `1.5`, expected u16"},
        {{{"port", 15000}}, "add_database", "invalid args `code` for command `add_database`: missing required key `code`"},
        {{{"id", 5}}, "remove_connection", "invalid args `id` for command `remove_connection`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto a = app.call(c.command, c.args);
        EXPECT_EQ(a["ok"], false) << c.command;
        EXPECT_EQ(a["error"], c.error);
    }
    app.send_line("this is not json");
    app.send_line(R"({"id": "x", "args": {}})");
    app.send_line(R"([1, 2])");
    EXPECT_TRUE(eventually([&] { return app.lines().size() >= 9; }));
    for (const auto& line : app.lines()) {
        auto j = Json::parse(line);
        if (j.contains("event")) continue;
        EXPECT_EQ(j["ok"], false) << line;
        EXPECT_FALSE(j["error"].get<std::string>().empty());
    }
    EXPECT_EQ(read_file(app.data() / "connections.json"), before);
    EXPECT_EQ(app.call("list_connections")["result"].size(), 1u);
}

TEST(Headless, DefaultPortSkipsHeldAndStoredPorts) {
    PortHolder held(14333);
    if (!held.held()) GTEST_SKIP() << "14333 is held by another program";
    TempDir home;
    write_file(data_in(home.path()) / "connections.json", "[" + stored("abc", 14334) + "]");
    Headless app(Headless::Options{.home = home.path()});
    auto p = app.call("default_port")["result"].get<unsigned>();
    EXPECT_NE(p, 14333u);
    EXPECT_NE(p, 14334u);
    EXPECT_GE(p, 14335u);
    EXPECT_LE(p, 14432u);
}

TEST(Headless, HandWrittenFileListsAndIsRewrittenInTheFixedFormat) {
    TempDir home;
    write_file(data_in(home.path()) / "connections.json", R"([ {"createdAt": "2026-01-02T04:04:05.5+01:00", "server": "srv",
      "pcName": "PC-7", "customerName": "Acme", "extra": true,
      "kind": {"port": 15010, "type": "database"}, "id": "c0ffee000001"} ])");
    Headless app(Headless::Options{.home = home.path()});
    auto list = app.call("list_connections");
    ASSERT_EQ(list["ok"], true) << list.dump();
    // The tunnel starts at once, so its status is live; the stored part is what the file says.
    Json view = list["result"][0];
    view.erase("status");
    EXPECT_EQ(view, Json::parse(R"({"id": "c0ffee000001",
      "kind": {"type": "database", "port": 15010, "db": "sqlserver"}, "customerName": "Acme", "pcName": "PC-7",
      "server": "srv", "createdAt": "2026-01-02T03:04:05.500Z", "share": null, "check": null})"));
    // The view keeps the fixed key order.
    std::vector<std::string> keys;
    for (auto& [k, v] : list["result"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "customerName", "pcName", "server", "createdAt", "status",
                                              "share", "check"}));
    // The next save writes it back in the fixed format.
    ASSERT_EQ(app.call("remove_connection", {{"id", "other"}})["ok"], true);
    EXPECT_EQ(read_file(app.data() / "connections.json"), R"([
  {
    "id": "c0ffee000001",
    "kind": {
      "type": "database",
      "port": 15010,
      "db": "sqlserver"
    },
    "customerName": "Acme",
    "pcName": "PC-7",
    "server": "srv",
    "createdAt": "2026-01-02T03:04:05.500Z"
  }
])");
}

TEST(Headless, CorruptFileKeepsTheProgramRunning) {
    TempDir home;
    auto data = data_in(home.path());
    write_file(data / "connections.json", "[{\"id\": ");
    Headless app(Headless::Options{.home = home.path()});
    EXPECT_TRUE(eventually([&] { return app.error_text().find("start connections: read connections.json\n") != std::string::npos; }))
        << app.error_text();
    auto list = app.call("list_connections");
    EXPECT_EQ(list["ok"], false);
    EXPECT_EQ(list["error"], "read connections.json");
    EXPECT_EQ(app.call("reconnect", {{"id", "x"}})["error"], "read connections.json");
    EXPECT_EQ(app.call("default_port")["ok"], true);
    EXPECT_EQ(read_file(data / "connections.json"), "[{\"id\": ");
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// The notifications switch is kept in the data folder, for the tray that reads it when a notice is due.
TEST(Headless, TheNotificationsSwitchIsKeptAndABadFileIsReplaced) {
    TempDir home;
    auto data = data_in(home.path());
    {
        Headless app(Headless::Options{.home = home.path()});
        EXPECT_EQ(app.call("get_settings")["result"], Json::parse(R"({"notifications": true})"));
        auto bad = app.call("set_notifications", {{"on", "no"}});
        EXPECT_EQ(bad["ok"], false);
        EXPECT_EQ(bad["error"], "invalid args `on` for command `set_notifications`: invalid type: string, expected a boolean");
        EXPECT_FALSE(fs::exists(data / "settings.json")) << "a refused call writes nothing";
        EXPECT_EQ(app.call("set_notifications", {{"on", false}})["result"], Json::parse(R"({"notifications": false})"));
        app.close_input();
        EXPECT_EQ(app.wait_exit(), 0);
    }
    EXPECT_EQ(file_mode(data / "settings.json"), 0600u);
    Headless again(Headless::Options{.home = home.path()});
    EXPECT_EQ(again.call("get_settings")["result"], Json::parse(R"({"notifications": false})")) << "kept across runs";
    for (const char* broken : {"{\"notifications\": ", "{\"notifications\": \"yes\"}", "[]"}) {
        SCOPED_TRACE(broken);
        write_file(data / "settings.json", broken);
        EXPECT_EQ(again.call("get_settings")["error"], "read settings.json");
        EXPECT_EQ(again.call("set_notifications", {{"on", true}})["result"], Json::parse(R"({"notifications": true})"));
        EXPECT_EQ(again.call("get_settings")["result"], Json::parse(R"({"notifications": true})"));
    }
    again.close_input();
    EXPECT_EQ(again.wait_exit(), 0);
}

TEST(Headless, AnswersEveryCommandSentBeforeEndOfInput) {
    Headless app;
    for (int i = 0; i < 50; ++i)
        app.send_line(Json{{"id", i}, {"command", i % 2 ? "reconnect" : "list_connections"}, {"args", {{"id", "z"}}}}.dump());
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    int answers = 0;
    for (const auto& line : app.lines())
        if (Json::parse(line).contains("id")) ++answers;
    EXPECT_EQ(answers, 50);
}

TEST(Headless, VersionAndHelp) {
    auto run = [](const std::string& arg) {
        ShellRun r = shell(program().string() + " " + arg);
        EXPECT_EQ(r.status, 0);
        return r.out;
    };
    EXPECT_EQ(run("--version"), "0.8.2\n");
    EXPECT_EQ(run("--help").rfind("Zelk Bridge Connect \xE2\x80\x94 reach a Head Office's database through Zelk Bridge\n", 0), 0u);
}

}  // namespace headless_test
}  // namespace zbc::test
