// A service that misbehaves at the socket level (dripping bytes past the time limit, resetting the
// connection, sending bytes that are not HTTP, tens of megabytes): each pairing call through the real
// program ends with its plain sentence, lets go of the connection, and the program keeps answering.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "support/raw_server.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace service_faults_test {

using namespace std::chrono_literals;

constexpr int limit_ms = 1000;
constexpr std::size_t many_megabytes = std::size_t{64} * 1024 * 1024;

const std::string cannot_read = "Zelk Bridge sent an answer this app cannot read: ";
const std::string empty_body = cannot_read + "EOF while parsing a value at line 1 column 0";

// Reads one request, head and body, so that a reply never races the program's own sending.
bool read_request(int fd, RawServer& s) {
    std::string got;
    std::size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
        std::string b = s.read_n(fd, RawServer::slot(), 1, 5s);
        if (b.empty()) return false;
        got += b;
    }
    std::size_t length = 0;
    if (auto at = got.find("Content-Length: "); at != std::string::npos) length = std::stoul(got.substr(at + 16));
    return s.read_n(fd, RawServer::slot(), length, 5s).size() == length;
}

std::string head(int status, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// Sends `bytes` one at a time, then keeps dripping spaces until the other side goes away.
void drip(int fd, RawServer& s, const std::string& bytes) {
    for (char c : bytes)
        if (!RawServer::send_all(fd, std::string(1, c))) return;
    while (!s.stopping() && RawServer::send_all(fd, " ")) std::this_thread::sleep_for(20ms);
}

// Closes with a reset instead of a clean end.
void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void send_big(int fd, int status, bool chunked) {
    const std::string piece(1024 * 1024, '7');
    if (chunked) {
        if (!RawServer::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        for (std::size_t sent = 0; sent < many_megabytes; sent += piece.size())
            if (!RawServer::send_all(fd, std::string(size) + piece + "\r\n")) return;
        RawServer::send_all(fd, "0\r\n\r\n");
    } else {
        if (!RawServer::send_all(fd, head(status, many_megabytes))) return;
        for (std::size_t sent = 0; sent < many_megabytes; sent += piece.size())
            if (!RawServer::send_all(fd, piece)) return;
    }
}

using Play = std::function<void(int fd, RawServer& s)>;

struct Case {
    const char* name;
    Play play;
    std::string message;  // the whole text, or its start when `unreachable`
    bool unreachable;     // "Could not reach ..." with libcurl's text in its second place
    bool runs_out;        // only the time limit ends it
};

std::vector<Case> cases() {
    const std::string activated = R"({"customerName":"A","hostname":"h","frp":{"user":"u","secret":"s"}})";
    return {
        {"status line dripped past the limit", [](int fd, RawServer& s) { drip(fd, s, "HTTP/1.1 20"); }, "", true, true},
        {"headers dripped past the limit",
         [](int fd, RawServer& s) { drip(fd, s, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Slow: "); },
         "", true, true},
        {"2xx body dripped past the limit",
         [=](int fd, RawServer& s) { drip(fd, s, head(201, 1 << 20) + activated); }, empty_body, false, true},
        {"500 body dripped past the limit",
         [](int fd, RawServer& s) { drip(fd, s, head(500, 1 << 20) + R"({"error":"busy"})"); },
         "Zelk Bridge refused (HTTP 500).", false, true},
        {"500 with binary garbage",
         [](int fd, RawServer&) {
             const std::string junk("\x00\xff\xfe{\"error\":\x01\x80", 12);
             RawServer::send_all(fd, head(500, junk.size()) + junk);
         },
         "Zelk Bridge refused (HTTP 500).", false, false},
        {"2xx with binary garbage",
         [](int fd, RawServer&) {
             const std::string junk("\xff\xfe\x00garbage", 10);
             RawServer::send_all(fd, head(200, junk.size()) + junk);
         },
         cannot_read, false, false},
        {"bytes that are not HTTP",
         [](int fd, RawServer&) { RawServer::send_all(fd, "SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\r\n"); }, "", true,
         false},
        {"reset before any answer", [](int fd, RawServer&) { reset(fd); }, "", true, false},
        {"reset in the middle of a 2xx body",
         [=](int fd, RawServer&) {
             RawServer::send_all(fd, head(201, activated.size()) + activated.substr(0, 20));
             reset(fd);
         },
         empty_body, false, false},
        {"reset in the middle of a 500 body",
         [](int fd, RawServer&) {
             RawServer::send_all(fd, head(500, 100) + R"({"error":"bu)");
             reset(fd);
         },
         "Zelk Bridge refused (HTTP 500).", false, false},
        {"64 MB 2xx body", [](int fd, RawServer&) { send_big(fd, 200, false); }, empty_body, false, false},
        {"64 MB chunked 2xx body", [](int fd, RawServer&) { send_big(fd, 200, true); }, empty_body, false, false},
        {"64 MB 500 body", [](int fd, RawServer&) { send_big(fd, 500, false); }, "Zelk Bridge refused (HTTP 500).",
         false, false},
    };
}

TEST(ServiceFaults, EveryCallEndsWithItsSentenceAndTheProgramGoesOn) {
    const auto table = cases();
    std::atomic<std::size_t> current{0};
    const unsigned short good_port = free_port();
    const std::string redeemed = Json{{"customerName", "A"}, {"pcName", "P"}, {"server", "s"},
                                      {"visitor", {{"bindPort", good_port}, {"config", "hang\n"}}}}.dump();
    RawServer service([&](int fd, RawServer& s) {
        if (!read_request(fd, s)) return;
        if (current < table.size()) table[current].play(fd, s);
        else RawServer::send_all(fd, head(200, redeemed.size()) + redeemed);
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(service.port());
    Json door = {{"timings", {{"serviceTotal", limit_ms}}}};
    Headless app(Headless::Options{.env = {{"BRIDGE_URL", origin},
                                           {"ZBC_TEST_DOOR", door.dump()},
                                           {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}}});

    for (std::size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        SCOPED_TRACE(c.name);
        current = i;
        // Both pairing calls, in turn: a server code and a client code.
        const bool share = i % 2 == 0;
        const Json args = share ? Json{{"code", "TQ-AAAA-BBBB-CCCC"}}
                                : Json{{"code", "TQ-AAAA-BBBB-CCCC"}, {"port", free_port()}};
        const auto began = std::chrono::steady_clock::now();
        Json r = app.call(share ? "add_share" : "add_database", args);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(r.contains("ok")) << "no answer: " << r.dump();
        ASSERT_FALSE(r["ok"].get<bool>()) << r.dump();
        const std::string text = r["error"];
        if (c.unreachable) {
            const std::string prefix = "Could not reach Zelk Bridge (" + origin + "). Check this PC's internet connection. (";
            EXPECT_TRUE(text.starts_with(prefix)) << text;
            EXPECT_TRUE(text.ends_with(")")) << text;
            EXPECT_GT(text.size(), prefix.size() + 1) << "libcurl's text is missing: " << text;
        } else if (c.message.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.message)) << text;
        } else {
            EXPECT_EQ(text, c.message);
        }
        // libcurl's timer may fire a hair before the limit as this side measures it.
        if (c.runs_out) EXPECT_GE(took, std::chrono::milliseconds(limit_ms * 9 / 10));
        // The call let go of its connection: the service's side of it has ended.
        EXPECT_TRUE(service.wait_done(static_cast<int>(i) + 1, 10s));
        EXPECT_EQ(service.connections(), static_cast<int>(i) + 1);
    }

    // Still answering, nothing stored, and then a sound answer pairs.
    Json list = app.call("list_connections");
    ASSERT_TRUE(list["ok"].get<bool>()) << list.dump();
    EXPECT_EQ(list["result"], Json::array());
    EXPECT_FALSE(fs::exists(app.data() / "connections.json"));
    current = table.size();
    Json added = app.call("add_database", {{"code", "TQ-AAAA-BBBB-CCCC"}, {"port", good_port}});
    ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();
    EXPECT_EQ(app.call("list_connections")["result"].size(), 1u);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace service_faults_test
}  // namespace zbc::test
