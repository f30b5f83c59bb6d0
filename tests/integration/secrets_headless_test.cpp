// A whole run as a user's script does it (a server code and a client code paired over HTTPS, the link's
// configuration followed, the room API tested with an app key, the link refused at the end), then a
// search of everything the program left: the link secret, the tunnel tokens and the app key are only
// in the files meant to hold them, which are the owner's alone, in a folder that is the owner's alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "support/raw_server.hpp"
#include "support/share_fixtures.hpp"
#include "support/support.hpp"
#include "support/test_service.hpp"

namespace zbc::test {
namespace secrets_headless_test {

const std::string link_secret = "LinkSecret-Q7xW2";
const std::string share_token = "ShareToken-Z9wP4";
const std::string visitor_token = "VisitorToken-K3mR8";
const std::string app_key = "AppKey-M4rT6";
const std::string markers[] = {link_secret, share_token, visitor_token, app_key};

// The relay's side of the room API: a good key reads the rooms; "/api/denied" turns any key away.
RawServer::Handler relay() {
    return [](int fd, RawServer& s) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string b = s.read_n(fd, RawServer::slot(), 1, std::chrono::seconds(10));
            if (b.empty()) return;
            head += b;
        }
        const bool denied = head.starts_with("GET /api/denied ");
        const std::string body = denied ? R"({"error":"missing or invalid X-Bridge-Key"})" : R"({"rooms":[]})";
        RawServer::send_all(fd, std::string(denied ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 200 OK") +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
}

std::optional<Json> view_of(Headless& app, const std::string& id) {
    Json c = app.connection(id);
    return c.is_null() ? std::nullopt : std::optional<Json>(std::move(c));
}

// The program inherits the most permissive creation mask: its private files must not rely on the mask.
struct NoMask {
    NoMask() : old(::umask(0)) {}
    ~NoMask() { ::umask(old); }
    mode_t old;
};

TEST(Secrets, AWholeRunLeavesNoSecretOutsideItsPrivateFiles) {
    NoMask mask;
    RawServer room_api(relay());
    const std::string app_url = "http://127.0.0.1:" + std::to_string(room_api.port());
    TestService svc(TestService::Tls::Trusted);
    svc.on("/api/activate", Reply::json(201, {{"customerName", "Acme"},
                                              {"hostname", "acme.relay.example"},
                                              {"frp", {{"user", "link-user"}, {"secret", link_secret}}}}));
    const std::string share_config = "# link v1\n# auth.token = \"" + share_token + "\"\nout login to server success\nhang\n";
    svc.on("/api/link/config",
           Reply::json(200, link("v1", "", {{"config", share_config}, {"appAccess", true}, {"appPort", free_port()},
                                            {"appUrl", app_url}})));
    const unsigned short port = free_port();
    const std::string visitor_config = "# sk = \"" + visitor_token + "\"\nout start visitor success\nhang\n";
    svc.on("/api/remote/activate", Reply::json(200, {{"customerName", "Acme"},
                                                     {"pcName", "Till 2"},
                                                     {"server", "acme.relay:14333"},
                                                     {"visitor", {{"bindPort", port}, {"config", visitor_config}}}}));

    Json door = svc.door({{"timings", {{"sharePass", 200}, {"restartFirst", 100}, {"stopPause", 50}}}});
    Headless app(Headless::Options{.env = {{"BRIDGE_URL", svc.origin()},
                                           {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()},
                                           {"ZBC_TEST_DOOR", door.dump()}}});

    // The server side: the code is paired, the link's configuration fetched and its tunnel logged in.
    Json share = app.call("add_share", {{"code", "TQ-AAAA-BBBB-CCCC"}});
    ASSERT_TRUE(share["ok"].get<bool>()) << share.dump();
    const std::string share_id = share["result"]["id"];
    ASSERT_TRUE(eventually([&] {
        auto v = view_of(app, share_id);
        return v && (*v)["share"].is_object() && (*v)["share"]["appUrl"] == app_url && app.state(share_id) == "connected";
    }));
    ASSERT_FALSE(svc.requests("/api/link/config").empty());
    EXPECT_EQ(Json::parse(svc.requests("/api/link/config").front().body)["secret"], link_secret);

    // The client side: the code is redeemed and its visitor runs; its database is checked.
    Json client = app.call("add_database", {{"code", "TQ-DDDD-EEEE-FFFF"}, {"port", port}});
    ASSERT_TRUE(client["ok"].get<bool>()) << client.dump();
    const std::string client_id = client["result"]["id"];
    ASSERT_TRUE(eventually([&] { return app.state(client_id) == "connected"; }));
    EXPECT_TRUE(app.call("check_database", {{"id", client_id}})["ok"].get<bool>());

    // The room API with the app key, accepted and refused; the key went to the relay.
    Json good = app.call("test_api", {{"id", share_id}, {"path", "/api/rooms"}, {"key", app_key}, {"method", "GET"}});
    ASSERT_TRUE(good["ok"].get<bool>()) << good.dump();
    EXPECT_EQ(good["result"]["status"], 200);
    Json bad = app.call("test_api", {{"id", share_id}, {"path", "/api/denied"}, {"key", app_key}, {"method", "GET"}});
    ASSERT_TRUE(bad["ok"].get<bool>()) << bad.dump();
    EXPECT_EQ(bad["result"]["status"], 401);
    ASSERT_TRUE(room_api.wait_done(2));
    EXPECT_NE(room_api.received()[0].find("X-Bridge-Key: " + app_key + "\r\n"), std::string::npos);

    // The service stops knowing the link: the share is cut off and says why.
    svc.on("/api/link/config", Reply::json(403, {{"error", "This PC is no longer the server."}}));
    ASSERT_TRUE(eventually([&] { return app.state(share_id) == "cutOff"; }));

    // The instance's socket, which answers every command, is the user's alone too.
    EXPECT_EQ(file_mode(app.home() / "run"), 0700u);
    for (const auto& e : fs::directory_iterator(app.home() / "run")) EXPECT_EQ(file_mode(e.path()), 0600u) << e.path();

    app.close_input();
    ASSERT_EQ(app.wait_exit(), 0);

    // Where the secrets belong, and who may read them.
    const fs::path data = app.data();
    EXPECT_EQ(file_mode(data), 0700u) << std::oct << file_mode(data);
    const fs::path secret_file = data / ("link-" + share_id + ".secret");
    const fs::path share_toml = data / ("frpc-" + share_id + ".toml");
    const fs::path client_toml = data / ("frpc-" + client_id + ".toml");
    EXPECT_EQ(read_file(secret_file), link_secret);
    EXPECT_EQ(read_file(share_toml), share_config);
    EXPECT_EQ(read_file(client_toml), visitor_config);
    for (const auto& f : {secret_file, share_toml, client_toml}) EXPECT_EQ(file_mode(f), 0600u) << f;
    EXPECT_TRUE(fs::exists(data / ("frpc-" + share_id + ".log")));
    EXPECT_TRUE(fs::exists(data / ("frpc-" + client_id + ".log")));

    // Nowhere else: not in any answer or event, not on standard error, in no other file under the home.
    const std::vector<std::string> lines = app.lines();
    const std::string errors = app.error_text();
    int files = 0;
    for (const std::string& m : markers) {
        SCOPED_TRACE(m);
        for (const auto& line : lines) EXPECT_EQ(line.find(m), std::string::npos) << line;
        EXPECT_EQ(errors.find(m), std::string::npos) << errors;
        for (const auto& e : fs::recursive_directory_iterator(app.home())) {
            if (!e.is_regular_file() || e.path() == secret_file || e.path() == share_toml || e.path() == client_toml) continue;
            ++files;
            EXPECT_EQ(read_file(e.path()).find(m), std::string::npos) << e.path();
        }
    }
    EXPECT_GE(files, 4 * 3);  // at least connections.json and the two tunnel logs were searched
    EXPECT_GT(lines.size(), 8u);
}

}  // namespace secrets_headless_test
}  // namespace zbc::test
