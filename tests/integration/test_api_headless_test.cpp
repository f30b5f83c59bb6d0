// Testing a share's room API through the relay, as a user's script does it: the real program, headless,
// with the share's public address at a local stand-in for the relay.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/raw_server.hpp"
#include "support/share_fixtures.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace test_api_headless_test {

// The test points a link's appUrl at a local RawServer that answers 401, then has the program send
// it a GET and a HEAD carrying this key. The server's record proves the key went out in the
// request header. The program is then closed, and its output lines, error text and data folder are
// searched for the same string, which is distinctive enough that a hit means the key leaked.
constexpr auto marker = "app-key-marker-7Q";

// Reads one request head, then answers as the relay does to a key it does not know.
RawServer::Handler refuses_key() {
    return [](int fd, RawServer& s) {
        std::string head;
        // One byte at a time, so reading stops exactly at the blank line that ends the head. An
        // empty read gives up without an answer.
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string b = s.read_n(fd, RawServer::slot(), 1, std::chrono::seconds(10));
            if (b.empty()) return;
            head += b;
        }
        const std::string body = R"({"error":"missing or invalid X-Bridge-Key"})";
        RawServer::send_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
}

// Compares raw bytes in regular files at every depth and stops at the first hit. A folder that
// does not exist throws instead of counting as a clean result.
bool folder_holds(const fs::path& dir, const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && read_file(e.path()).find(text) != std::string::npos) return true;
    return false;
}

TEST(TestApiHeadless, RelayRefusalBlankKeyAndHeadAndTheKeyStaysOut) {
    RawServer relay(refuses_key());
    LinkService links;
    links.activation(Answer::json(200, {{"customerName", "Acme"},
                                        {"hostname", "acme.relay.example"},
                                        {"frp", {{"user", "link-user"}, {"secret", "s3cret"}}}}));
    const std::string app_url = "http://127.0.0.1:" + std::to_string(relay.port());
    links.serve(Answer::json(200, link("v1", logs_in,
                                       {{"appAccess", true}, {"appPort", free_port()}, {"appUrl", app_url}})));

    Json door = {{"timings", {{"sharePass", 200}, {"restartFirst", 100}, {"stopPause", 50}, {"serviceTotal", 5000}}}};
    Headless app(Headless::Options{.env = {{"BRIDGE_URL", links.origin()},
                                           {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()},
                                           {"ZBC_TEST_DOOR", door.dump()}}});
    auto added = app.call("add_share", {{"code", "TQ-AAAA-BBBB-CCCC"}});
    ASSERT_TRUE(added["ok"]) << added.dump();
    std::string id = added["result"]["id"];
    // Polled because the entry's share may not be an object yet when add_share answers. The calls
    // below need the appUrl in place.
    ASSERT_TRUE(eventually([&] {
        auto list = app.call("list_connections");
        for (auto& v : list["result"])
            if (v["id"] == id && v["share"].is_object()) return v["share"]["appUrl"] == app_url;
        return false;
    }));

    // A blank key is turned away before anything is sent.
    for (const char* blank : {"", "   "}) {
        auto r = app.call("test_api", {{"id", id}, {"path", "/api/rooms"}, {"key", blank}, {"method", "GET"}});
        EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(r["error"], "Paste an app key. Create one in Zelk Bridge: the room → Apps & APIs → New key.");
    }
    // Has to come before the first real call, which adds a connection of its own.
    EXPECT_EQ(relay.connections(), 0);

    auto got = app.call("test_api", {{"id", id}, {"path", "/api/rooms"}, {"key", marker}, {"method", "GET"}});
    ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
    // Two levels of ok: the outer one says the call was carried out, the inner one is false
    // because the relay answered 401.
    EXPECT_EQ(got["result"]["status"], 401);
    EXPECT_EQ(got["result"]["ok"], false);
    EXPECT_EQ(got["result"]["problem"],
              "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. The room "
              "API may also be off for this server in Zelk Bridge (the room → Apps & APIs).");

    // Lower case on purpose: the request line checked below must read HEAD.
    auto head = app.call("test_api", {{"id", id}, {"path", "/api/rooms"}, {"key", marker}, {"method", "head"}});
    ASSERT_TRUE(head["ok"].get<bool>()) << head.dump();
    EXPECT_EQ(head["result"]["status"], 401);

    ASSERT_TRUE(relay.wait_done(2));
    auto seen = relay.received();
    // Stops the test here on a wrong count, since seen[0] and seen[1] are indexed next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("GET /api/rooms HTTP/1.1\r\n")) << seen[0];
    EXPECT_NE(seen[0].find(std::string("X-Bridge-Key: ") + marker + "\r\n"), std::string::npos) << seen[0];
    EXPECT_TRUE(seen[1].starts_with("HEAD /api/rooms HTTP/1.1\r\n")) << seen[1];

    // The program must have exited before the search, so that nothing more can be printed or
    // written after it.
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    for (const auto& line : app.lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
    EXPECT_EQ(app.error_text().find(marker), std::string::npos);
    EXPECT_FALSE(folder_holds(app.data(), marker));
}

}  // namespace test_api_headless_test
}  // namespace zbc::test
