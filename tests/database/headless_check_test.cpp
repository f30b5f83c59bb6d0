// check_database, fix_sql and test_api through the real program's headless console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/store/store.hpp"
#include "core/checks/sqlcheck.hpp"
#include "support/db_servers.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace headless_check_test {

using namespace std::chrono_literals;

// Drives the headless program over connections written to disk before it starts, with a scripted
// tunnel program forwarding local ports to test servers. One test stores two connections under the
// wrong database kind and follows the correction through the answer, the connection list, the
// saved file and the count of announced events. The other sends a marked key through test_api
// requests that are all refused, then searches everything the program printed or saved. The home
// folder has to outlive the program, so each test declares it first.
zbc::Connection database(const std::string& id, unsigned short port, DbKind db) {
    return zbc::Connection{id, DatabaseKind{port, db}, "Acme", "PC", "head-office:1433", TimePoint{} + 1767225600s};
}
zbc::Connection share(const std::string& id) {
    return zbc::Connection{id, ShareKind{"link-user"}, "Acme", "PC", "relay.example", TimePoint{} + 1767225600s};
}

// A home whose data folder already holds a hand-written connections file, and for each client
// connection a script for the stand-in tunnel program (its "configuration").
fs::path home_with(const TempDir& home, const std::vector<zbc::Connection>& list,
                   const std::map<std::string, std::string>& scripts) {
    fs::path data = home.path() / "data" / "com.zelk.bridge-connect";
    fs::create_directories(data);
    write_file(data / "connections.json", connections_text(list));
    // Shares get no tunnel file, as database() is empty for them. A client connection without a
    // script of its own gets one that just hangs.
    for (const auto& c : list)
        if (c.database()) write_file(data / ("frpc-" + c.id + ".toml"), scripts.contains(c.id) ? scripts.at(c.id) : "hang\n");
    return home.path();
}

// Also writes the home's files as a side effect, so it has to run before the program starts;
// building the Headless from its result ensures that.
Headless::Options options(const TempDir& home, const std::vector<zbc::Connection>& list,
                          const std::map<std::string, std::string>& scripts = {}) {
    Headless::Options o;
    o.home = home_with(home, list, scripts);
    o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-standin").string();
    // A peer that waits for the client to speak first ends at the read limit; short, but roomy enough
    // for a server on a loaded machine, whose slower answer would read as a changed result.
    o.env["ZBC_TEST_DOOR"] = R"({"timings": {"probeReadTunnel": 5000, "probeRetryReadTunnel": 3000}})";
    return o;
}

// The placeholder turns an unexpected success into a readable mismatch instead of an exception.
std::string text(const Json& answer) { return answer.value("error", std::string("(no error)")); }

TEST(HeadlessCheck, CorrectsTheKindAndAnnouncesOnce) {
    MariaDb maria;
    // The length of 20 is given because the bytes contain zeros, at which a plain C string would
    // end.
    RawServer sql(RawServer::answer_after(
        47, std::string("\x04\x01\x00\x14\x00\x00\x01\x00\x00\x00\x06\x00\x06\xff\x0f\x00\x07\xd0\x00\x00", 20)));
    TempDir home;
    // The visitor ports, where the stand-in tunnel passes each connection on to the server.
    const unsigned short to_maria = free_port();
    unsigned short to_sql = free_port();
    while (to_sql == to_maria) to_sql = free_port();
    Headless app(options(home,
                         {database("aaaaaaaaaaaa", to_maria, DbKind::SqlServer),
                          database("bbbbbbbbbbbb", to_sql, DbKind::MySql), share("cccccccccccc")},
                         {{"aaaaaaaaaaaa", "forward " + std::to_string(to_maria) + " " + std::to_string(maria.port()) + "\nhang\n"},
                          {"bbbbbbbbbbbb", "forward " + std::to_string(to_sql) + " " + std::to_string(sql.port()) + "\nhang\n"}}));

    // Let the start-up settle: both tunnels run and have announced their status.
    ASSERT_TRUE(eventually([&] {
        auto l = app.call("list_connections");
        return l["ok"] == true && l["result"][0]["status"] != nullptr && l["result"][1]["status"] != nullptr &&
               l["result"][0]["check"] == nullptr;
    }));
    // A status alone does not show that the forwarded ports are open; a check made before they
    // accept would find nothing there.
    ASSERT_TRUE(eventually([&] { return accepts(to_maria) && accepts(to_sql); }));
    // Taken once start-up has settled, so that later counts measure the checks and not the start.
    int before = app.events();
    auto first = app.call("check_database", {{"id", "aaaaaaaaaaaa"}});
    ASSERT_TRUE(first["ok"]) << first;
    EXPECT_EQ(first["result"]["ok"], true) << first;
    EXPECT_EQ(first["result"]["found"], "mysql");
    EXPECT_TRUE(first["result"]["product"].get<std::string>().starts_with("MariaDB 10.11.")) << first;
    EXPECT_TRUE(first["result"]["at"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(app.wait_events(before + 1));

    auto list = app.call("list_connections");
    ASSERT_TRUE(list["ok"]);
    // Refers into list, so it is good only until list is assigned again further down.
    const Json& stored = list["result"][0];
    EXPECT_EQ(stored["kind"]["db"], "mysql");
    EXPECT_EQ(stored["kind"]["port"], to_maria);
    // The address is rewritten along with the kind: the stored "head-office:1433" becomes the
    // local port, joined by a colon. SQL Server's form, checked further down, uses a comma.
    EXPECT_EQ(stored["server"], "127.0.0.1:" + std::to_string(to_maria));
    EXPECT_EQ(stored["check"], first["result"]);
    // Reads the file itself to show that the correction was saved and not just held in memory.
    auto file = read_file(app.data() / "connections.json");
    EXPECT_NE(file.find("\"db\": \"mysql\""), std::string::npos);

    // Asked as mysql now, the answer drops `found`: one more change. The same answer again: none.
    auto second = app.call("check_database", {{"id", "aaaaaaaaaaaa"}});
    ASSERT_TRUE(second["ok"]);
    EXPECT_EQ(second["result"]["found"], nullptr);
    EXPECT_TRUE(app.wait_events(before + 2));
    auto third = app.call("check_database", {{"id", "aaaaaaaaaaaa"}});
    ASSERT_TRUE(third["ok"]);
    // Counted after the third check. Being equal to before + 2 shows that the third announced
    // nothing: one event for the first check, one for the second, none for the third. The fourth
    // must leave the count as it is.
    int settled = app.events();
    auto fourth = app.call("check_database", {{"id", "aaaaaaaaaaaa"}});
    ASSERT_TRUE(fourth["ok"]);
    EXPECT_EQ(app.events(), settled);
    EXPECT_EQ(settled, before + 2);

    // The same correction the other way round: asked as MySQL, the peer is recognised as SQL
    // Server.
    auto fixed = app.call("check_database", {{"id", "bbbbbbbbbbbb"}});
    ASSERT_TRUE(fixed["ok"]) << fixed;
    EXPECT_EQ(fixed["result"]["product"], "SQL Server 2019");
    EXPECT_EQ(fixed["result"]["found"], "sqlserver");
    list = app.call("list_connections");
    EXPECT_EQ(list["result"][1]["server"], "127.0.0.1," + std::to_string(to_sql));
    EXPECT_EQ(list["result"][1]["kind"]["db"], "sqlserver");

    EXPECT_EQ(text(app.call("check_database", {{"id", "nope"}})), "Connection not found.");
    // The id exists but belongs to a share, so the refusal differs from the one for an unknown id.
    EXPECT_EQ(text(app.call("check_database", {{"id", "cccccccccccc"}})), "Only a client connection can be tested.");

    EXPECT_EQ(text(app.call("fix_sql", {{"id", "nope"}, {"instance", "SQLEXPRESS"}})), "Connection not found.");
    EXPECT_EQ(text(app.call("fix_sql", {{"id", "cccccccccccc"}, {"instance", "SQLEXPRESS"}})),
              "Turn on remote database access for SQL Server in Zelk Bridge first.");
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// An app key goes only into its one request: never into an answer, an error, standard error or a file.
TEST(HeadlessCheck, AppKeyIsNowhere) {
    // Distinctive enough that a match in any output or file can only come from the key sent here.
    const std::string marker = "MARKER-KEY-5f3a9c";
    TempDir home;
    Headless app(options(home, {share("cccccccccccc"), database("aaaaaaaaaaaa", free_port(), DbKind::MySql)}));
    // Each request stops at a different refusal: an unknown id, a client connection, a share
    // without an API, then an argument of the wrong type. Any of these error texts could have
    // echoed the arguments.
    EXPECT_EQ(text(app.call("test_api", {{"id", "nope"}, {"path", "/api/"}, {"key", marker}, {"method", "GET"}})),
              "Connection not found.");
    EXPECT_EQ(text(app.call("test_api", {{"id", "aaaaaaaaaaaa"}, {"path", "/api/"}, {"key", marker}, {"method", "GET"}})),
              "Only a shared server has an API to test.");
    EXPECT_EQ(text(app.call("test_api", {{"id", "cccccccccccc"}, {"path", "/api/"}, {"key", marker}, {"method", "GET"}})),
              "This server has no room API. Add one in Zelk Bridge: the room → Apps & APIs.");
    auto typed = app.call("test_api", {{"id", "cccccccccccc"}, {"path", "/api/"}, {"key", marker}, {"method", 5}});
    EXPECT_EQ(typed["ok"], false);
    // Sent as a raw line because the JSON is cut off in the middle, right after the key.
    app.send_line(R"({"id": "broken", "command": "test_api", "args": {"key": ")" + marker + R"(", )");
    // Valid JSON, but its arguments lack the id, path and method. An answer to it also shows that
    // the program still reads its input after the broken line.
    app.send_line(R"({"id": "short", "command": "test_api", "args": {"key": ")" + marker + R"("}})");
    auto short_answer = app.answer("short");
    ASSERT_TRUE(short_answer);
    EXPECT_EQ((*short_answer)["ok"], false);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);

    // Searched after the exit, when no more output or file writes can follow.
    for (const auto& line : app.lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
    EXPECT_EQ(app.error_text().find(marker), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        if (entry.is_regular_file()) EXPECT_EQ(read_file(entry.path()).find(marker), std::string::npos) << entry.path();
}

}  // namespace headless_check_test
}  // namespace zbc::test
