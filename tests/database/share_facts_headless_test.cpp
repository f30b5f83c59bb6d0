// What a share's facts say when its link names the wrong kind of database or the wrong protocol, as a
// user's script sees them through the real program, headless.
#include <gtest/gtest.h>

#include "support/db_servers.hpp"
#include "support/raw_server.hpp"
#include "support/share_fixtures.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace share_facts_headless_test {

// Shares three local programs through a simulated link service whose settings contradict each of
// them, then checks the facts the headless program reports for the share. The link's answers are
// set up first, add_share activates it, and the connection list is polled until all three problems
// have text. Each problem must name the real port and the setting to change. The timings passed in
// through the environment are shortened so that this happens soon.
Json door() {
    return {{"timings",
             {{"sharePass", 200},
              {"restartFirst", 100},
              {"stopPause", 50},
              {"serviceTotal", 5000},
              {"probeReadLocal", 500},
              {"probeRetryReadLocal", 500}}}};
}

// Empty when the list call fails, the id is absent or its share facts are not yet an object, so a
// caller can simply poll again. The facts are returned as a copy.
std::optional<Json> share_of(Headless& app, const std::string& id) {
    auto list = app.call("list_connections");
    if (!list["ok"].get<bool>()) return std::nullopt;
    for (auto& v : list["result"])
        if (v["id"] == id && v["share"].is_object()) return v["share"];
    return std::nullopt;
}

TEST(ShareFactsHeadless, WrongDatabaseKindAndWrongProtocolAreReworded) {
    PostgreSql pg;
    // A plain HTTP program behind a link that says HTTPS, and a TLS server behind a plain service.
    RawServer plain(RawServer::speak_first("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    // The explicit length of 7 keeps the zero byte in the middle from ending the string early.
    RawServer tls(RawServer::speak_first(std::string("\x15\x03\x01\x00\x02\x02\x46", 7)));

    LinkService links;
    links.activation(Answer::json(200, {{"customerName", "Acme"},
                                        {"hostname", "acme.relay.example"},
                                        {"frp", {{"user", "link-user"}, {"secret", "s3cret"}}}}));
    // Three contradictions in one link: PostgreSQL's port is declared as mysql, the plain HTTP
    // program as HTTPS, and the TLS server as a service without HTTPS.
    links.serve(Answer::json(
        200, link("v1", logs_in,
                  {{"dbAccess", true}, {"dbPort", pg.port()}, {"dbKind", "mysql"},
                   {"appAccess", true}, {"appPort", plain.port()}, {"appHttps", true},
                   {"services", {{{"name", "Files"}, {"port", tls.port()}, {"https", false}}}}})));

    Headless app(Headless::Options{.env = {{"BRIDGE_URL", links.origin()},
                                           {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()},
                                           {"ZBC_TEST_DOOR", door().dump()}}});
    auto added = app.call("add_share", {{"code", "TQ-AAAA-BBBB-CCCC"}});
    ASSERT_TRUE(added["ok"]) << added.dump();
    std::string id = added["result"]["id"];

    // Declared outside the polling so that the last facts seen serve both the failure message and
    // the checks below.
    std::optional<Json> share;
    // Waits for all three problems together, since one may be filled in before another. Types are
    // tested before anything is indexed, but at() throws on a missing key, so a share object must
    // carry these keys from the start.
    ASSERT_TRUE(eventually([&] {
        share = share_of(app, id);
        return share && share->at("database").is_object() && share->at("database")["problem"].is_string() &&
               share->at("api").is_object() && share->at("api")["problem"].is_string() &&
               share->at("serviceChecks").is_array() && !share->at("serviceChecks").empty() &&
               share->at("serviceChecks")[0]["problem"].is_string();
    })) << (share ? share->dump() : "no facts");

    const std::string pg_port = std::to_string(pg.port());
    EXPECT_EQ(share->at("database")["ok"], false);
    // The kind really found is reported beside the failure, so a script can use it without reading
    // the message.
    EXPECT_EQ(share->at("database")["found"], "postgres");
    EXPECT_EQ(share->at("database")["problem"],
              "Port " + pg_port + " answers, but it is PostgreSQL, not MySQL / MariaDB. In Zelk Bridge, set this server's "
              "database to PostgreSQL, or enter MySQL / MariaDB's own port.");

    EXPECT_EQ(share->at("api")["ok"], false);
    // The advice goes in the opposite direction from the service's below: here HTTPS has to be
    // unticked, there ticked.
    EXPECT_EQ(share->at("api")["problem"],
              "Port " + std::to_string(plain.port()) +
                  " answers plain HTTP, not HTTPS. In Zelk Bridge, untick \"The program uses HTTPS\" for the room "
                  "API (the room → Apps & APIs → API).");

    // Index 0 is the link's single service, "Files".
    EXPECT_EQ(share->at("serviceChecks")[0]["ok"], false);
    EXPECT_EQ(share->at("serviceChecks")[0]["problem"],
              "Port " + std::to_string(tls.port()) +
                  " speaks HTTPS. In Zelk Bridge, tick \"The program uses HTTPS\" for this service (the room → "
                  "Apps & APIs).");

    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace share_facts_headless_test
}  // namespace zbc::test
