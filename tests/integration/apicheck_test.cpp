// The local API checks and the relayed API test against real HTTP(S) servers and raw peers.
#include <httplib.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "core/checks/apicheck.hpp"
#include "core/connections/core.hpp"
#include "support/db_servers.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace apicheck_test {

using namespace std::chrono_literals;

const std::string kHint(kHttpsHint);

struct Seen {
    std::string method, path, key, agent, length;
    bool has_key = false;
    bool has_type = false;
};

// A test-made self-signed certificate for 127.0.0.1.
class Certificate {
public:
    Certificate() {
        if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key().string(), "-out",
                 cert().string(), "-days", "2", "-subj", "/CN=127.0.0.1"},
                dir_ / "openssl.log") != 0)
            throw std::runtime_error("openssl failed");
    }
    [[nodiscard]] fs::path key() const { return dir_ / "key.pem"; }
    [[nodiscard]] fs::path cert() const { return dir_ / "cert.pem"; }

private:
    TempDir dir_;
};

// A cpp-httplib server on 127.0.0.1 in its own thread, recording every request it saw.
class Http {
public:
    explicit Http(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        // Recorded before the answer is written, so a client that has its answer sees the record.
        server_->set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
            std::lock_guard lock(m_);
            seen_.push_back({r.method, r.path, r.get_header_value("X-Bridge-Key"), r.get_header_value("User-Agent"),
                             r.get_header_value("Content-Length"), r.has_header("X-Bridge-Key"),
                             r.has_header("Content-Type")});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = static_cast<unsigned short>(server_->bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        eventually([this] { return server_->is_running(); });
    }
    ~Http() {
        server_->stop();
        thread_.join();
    }
    httplib::Server& operator*() { return *server_; }
    httplib::Server* operator->() { return server_.get(); }
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] std::string origin(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<Seen> seen_;
};

std::unique_ptr<httplib::Server> https_server(const Certificate& c, bool tls11_only = false) {
    auto s = std::make_unique<httplib::SSLServer>(c.cert().c_str(), c.key().c_str());
    if (tls11_only) {
        SSL_CTX_set_security_level(s->ssl_context(), 0);
        SSL_CTX_set_min_proto_version(s->ssl_context(), TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(s->ssl_context(), TLS1_1_VERSION);
    }
    return s;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = timings();
        Timings t;
        t.apiConnect = 1000ms;
        t.apiRead = 300ms;
        t.apiHttpsTotal = 1500ms;
        t.relayTotal = 5000ms;
        set_timings(t);
    }
    void TearDown() override { set_timings(saved_); }
    Local https(unsigned short port, std::string path) {
        return runtime_.run_sync<Local>([this, port, path] { return local_https(runtime_, port, path); });
    }
    Timings saved_;
    Runtime runtime_{2, 4};
};

std::string p(unsigned short port) { return std::to_string(port); }

Local failed(std::string problem) { return Local{false, std::nullopt, std::move(problem)}; }
Local status(std::uint16_t s) { return Local{true, s, std::nullopt}; }

RawServer::Handler http_peer(std::string answer) {
    return [answer](int fd, RawServer& s) {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            std::string more = s.read_n(fd, RawServer::slot(), 1, 5s);
            if (more.empty()) return;
            got += more;
        }
        RawServer::send_all(fd, answer);
    };
}

TEST_F(ApiTest, LocalTable) {
    struct Case {
        const char* name;
        RawServer::Handler peer;
        std::string want;  // a problem with {p}, or "status N"
    };
    const std::string not_http = "Something answers on port {p}, but not with HTTP. If the API uses HTTPS: " + kHint;
    const std::string https_port = "Port {p} is an HTTPS port. " + kHint;
    const std::vector<Case> cases = {
        {"404 is ok", http_peer("HTTP/1.1 404 Not Found\r\n\r\n"), "status 404"},
        {"500 is ok", http_peer("HTTP/1.0 500 Oops\r\n"), "status 500"},
        {"plus status", http_peer("HTTP/1.1 +99 x\r\n"), "status 99"},
        {"four digits", http_peer("HTTP/1.1 2001 x\r\n"), "status 200"},
        {"invalid bytes after the status", http_peer("HTTP/1.1 204 \xff\xfe\r\n"), "status 204"},
        {"invalid bytes inside the first 12", http_peer("HTTP/1.1 2\xff" "4 x\r\n"), not_http},
        {"short code", http_peer("HTTP/1.1 20\r\n"), not_http},
        {"no HTTP/", http_peer("HTTX/1.1 200 OK\r\n"), not_http},
        {"bare HTTP", http_peer("HTTP 200 OK\r\n"), not_http},
        {"accept and close", RawServer::close_at_once(), not_http},
        {"garbage", RawServer::speak_first("SSH-2.0-OpenSSH_9.2\r\n"), not_http},
        {"silent", RawServer::silent(), "Something answers on port {p}, but gave no HTTP answer within 5 seconds."},
        {"TLS alert", http_peer(std::string("\x15\x03\x01\x00\x02\x02\x46", 7)), "Port {p} speaks HTTPS. " + kHint},
        {"TLS handshake", RawServer::speak_first(std::string("\x16\x03\x03\x00\x10", 5)), "Port {p} speaks HTTPS. " + kHint},
        {"nginx page", http_peer("HTTP/1.1 400 Bad Request\r\n\r\n<center>The plain HTTP request was sent to HTTPS port</center>"), https_port},
        {"nginx page in capitals", http_peer("HTTP/1.1 400 BAD\r\n\r\nTHE PLAIN HTTP REQUEST WAS SENT TO HTTPS PORT"), https_port},
        {"apache page", http_peer("HTTP/1.1 400 Bad Request\r\n\r\nYour browser sent a request... Client sent an HTTP request to an HTTPS server."), https_port},
    };
    for (const auto& c : cases) {
        RawServer server(c.peer);
        Local got = local(server.port(), "/api/");
        std::string want = c.want;
        for (auto at = want.find("{p}"); at != std::string::npos; at = want.find("{p}")) want.replace(at, 3, p(server.port()));
        if (want.starts_with("status ")) EXPECT_EQ(got, status(static_cast<std::uint16_t>(std::stoi(want.substr(7))))) << c.name;
        else EXPECT_EQ(got, failed(want)) << c.name;
    }
    unsigned short closed = free_port();
    EXPECT_EQ(local(closed, "/"), failed("Nothing answers on port " + p(closed) +
                                         " on this PC. Start the API, or check its port in Zelk Bridge."));
}

TEST_F(ApiTest, LocalSendsOneExactRequest) {
    RawServer server(http_peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_EQ(local(server.port(), "/api/"), status(200));
    ASSERT_TRUE(server.wait_done(1));
    EXPECT_EQ(server.received().at(0), "GET /api/ HTTP/1.1\r\nHost: 127.0.0.1:" + p(server.port()) +
                                           "\r\nUser-Agent: Zelk-Bridge-Connect\r\nConnection: close\r\n\r\n");
}

TEST_F(ApiTest, RealServers) {
    Certificate cert;
    Http plain;
    plain->Get("/api/", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    Http secure(https_server(cert));
    secure->Get("/api/", [](const httplib::Request&, httplib::Response& r) { r.set_content("hi", "text/plain"); });
    Http old(https_server(cert, true));

    EXPECT_EQ(local(plain.port(), "/api/"), status(404));
    // A TLS server closes on plain text.
    EXPECT_EQ(local(secure.port(), "/api/"),
              failed("Something answers on port " + p(secure.port()) + ", but not with HTTP. If the API uses HTTPS: " + kHint));

    EXPECT_EQ(https(secure.port(), "/api/"), status(200));
    auto seen = secure.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().agent, "Zelk-Bridge-Connect");
    EXPECT_EQ(seen.back().path, "/api/");

    EXPECT_EQ(https(plain.port(), "/api/"),
              failed("Port " + p(plain.port()) +
                     " answers plain HTTP, not HTTPS. In Zelk Bridge, untick \"The program uses HTTPS\" for the room "
                     "API (the room → Apps & APIs → API)."));
    const std::string neither = ", but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the API's port in Zelk Bridge.";
    EXPECT_EQ(https(old.port(), "/"), failed("Something answers on port " + p(old.port()) + neither));
    RawServer silent(RawServer::silent());
    EXPECT_EQ(https(silent.port(), "/"), failed("Something answers on port " + p(silent.port()) + neither));
    unsigned short closed = free_port();
    EXPECT_EQ(https(closed, "/"), failed("Nothing answers on port " + p(closed) +
                                         " on this PC. Start the API, or check its port in Zelk Bridge."));

    Local svc = runtime_.run_sync<Local>([this, port = plain.port()] { return service(runtime_, port); });
    EXPECT_EQ(svc, status(404));
    // A plain service on an HTTPS port, in a published service's words.
    Local on_tls = runtime_.run_sync<Local>([this, port = secure.port()] { return service(runtime_, port); });
    ASSERT_TRUE(on_tls.problem);
    EXPECT_EQ(for_service(*on_tls.problem),
              "Something answers on port " + p(secure.port()) +
                  ", but not with HTTP. If the API uses HTTPS: In Zelk Bridge, tick \"The program uses HTTPS\" for "
                  "this service (the room → Apps & APIs).");
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(ApiTest, LeavesNoDescriptorOpen) {
    Certificate cert;
    // The runtime's reactor and the TLS library open their own descriptors on first use.
    (void)https(free_port(), "/");
    {
        Http warm(https_server(cert));
        (void)https(warm.port(), "/");
    }
    std::size_t before = open_fds();
    {
        Http secure(https_server(cert));
        RawServer silent(RawServer::silent());
        RawServer closing(RawServer::close_at_once());
        for (unsigned short port : {secure.port(), silent.port(), closing.port(), free_port()}) {
            (void)local(port, "/");
            (void)https(port, "/");
        }
    }
    EXPECT_EQ(open_fds(), before);
}

// The relayed test through the manager, with the share's facts put in place as its keeper would.
class TestApi : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        auto c = Core::create(runtime_, dir_ / "data", "frpc", [] {});
        ASSERT_TRUE(c);
        core_.emplace(std::move(*c));
        ASSERT_TRUE(core_->store().add(Connection{"5ba2e0000001", ShareKind{"u"}, "Acme", "PC", "relay.example", now_utc()},
                                       "", "secret"));
        ASSERT_TRUE(core_->store().add(
            Connection{"db0000000001", DatabaseKind{14333, DbKind::MySql}, "Acme", "PC", "x", now_utc()}, "", std::nullopt));

        relay_->Get("/api/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("fine", "text/plain"); });
        relay_->Post("/api/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("posted", "text/plain"); });
        relay_->Get("/api/refuse", [](const httplib::Request&, httplib::Response& r) {
            r.status = 401;
            r.set_content("missing or invalid X-Bridge-Key", "text/plain");
        });
        relay_->Get("/api/long", [](const httplib::Request&, httplib::Response& r) {
            std::string body;
            for (int i = 0; i < 1300; ++i) body += "é";
            r.set_content(body, "text/plain");
        });
        relay_->Get("/api/here", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/api/ok"); });
        relay_->Get("/api/away", [this](const httplib::Request&, httplib::Response& r) {
            r.set_redirect(other_.origin() + "/api/ok");
        });
        other_->Get("/api/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("other", "text/plain"); });
    }
    void share(LinkConfig link) {
        ShareInfo info;
        info.link = std::move(link);
        core_->shared().share_infos.put("5ba2e0000001", info);
    }
    LinkConfig relay_link() {
        LinkConfig l;
        l.appAccess = true;
        l.appRoute = "api";
        l.appUrl = relay_.origin() + "/";
        l.hostname = "unused.example";
        return l;
    }
    Result<Json> call(const std::string& id, const std::string& path, const std::string& key, const std::string& method) {
        return runtime_.run_sync<Result<Json>>([=, this] { return core_->test_api(id, path, key, method); });
    }
    std::string error(const std::string& id, const std::string& path, const std::string& key, const std::string& method) {
        auto r = call(id, path, key, method);
        return r ? "(answered)" : r.error().message;
    }
    TempDir dir_;
    std::optional<Core> core_;
    Http relay_;
    Http other_;
};

TEST_F(TestApi, ErrorsInOrder) {
    const std::string id = "5ba2e0000001";
    const std::string no_api = "This server has no room API. Add one in Zelk Bridge: the room → Apps & APIs.";
    const std::string paste = "Paste an app key. Create one in Zelk Bridge: the room → Apps & APIs → New key.";
    EXPECT_EQ(error("nope", "/api/x", "k", "GET"), "Connection not found.");
    EXPECT_EQ(error("db0000000001", "/api/x", "k", "GET"), "Only a shared server has an API to test.");
    EXPECT_EQ(error(id, "/api/x", "k", "GET"), no_api);
    LinkConfig off = relay_link();
    off.appAccess = false;
    share(off);
    EXPECT_EQ(error(id, "/api/x", "k", "GET"), no_api);
    share(relay_link());
    EXPECT_EQ(error(id, "/x y", "", "PUT"), "A path has no spaces, e.g. /api/products.");
    EXPECT_EQ(error(id, "products", "", "PUT"),
              "Bridge forwards paths under /api/ only, e.g. /api/products. To reach every path, give the API its own "
              "address in Zelk Bridge.");
    EXPECT_EQ(error(id, "/api/ok", "  \t ", "PUT"), paste);
    EXPECT_EQ(error(id, "/api/ok", "abc\r\nX-Other: 1", "GET"), paste);
    EXPECT_EQ(error(id, "/api/ok", "abc\x01", "GET"), paste);
    EXPECT_EQ(error(id, "/api/ok", "key", "PUT"), "Use GET, POST or HEAD here.");
    EXPECT_TRUE(relay_.seen().empty());
}

TEST_F(TestApi, CallsThroughTheRelay) {
    const std::string id = "5ba2e0000001";
    share(relay_link());

    auto ok = call(id, "api/ok", "  app-key-1  ", "get");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ((*ok)["ok"], true);
    EXPECT_EQ((*ok)["status"], 200);
    EXPECT_EQ((*ok)["url"], relay_.origin() + "/api/ok");
    EXPECT_EQ((*ok)["body"], "fine");
    EXPECT_EQ((*ok)["problem"], nullptr);
    EXPECT_TRUE((*ok)["ms"].is_number_unsigned());
    auto seen = relay_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].key, "app-key-1");
    EXPECT_EQ(seen[0].agent, "Zelk-Bridge-Connect");

    auto posted = call(id, "/api/ok", "k", "post");
    ASSERT_TRUE(posted);
    EXPECT_EQ((*posted)["body"], "posted");
    EXPECT_EQ(relay_.seen().back().method, "POST");
    EXPECT_EQ(relay_.seen().back().length, "0");
    EXPECT_FALSE(relay_.seen().back().has_type);

    auto head = call(id, "/api/long", "k", "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ((*head)["status"], 200);
    EXPECT_EQ((*head)["body"], "");
    EXPECT_EQ(relay_.seen().back().method, "HEAD");

    auto refused = call(id, "/api/refuse", "k", "GET");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["status"], 401);
    EXPECT_EQ((*refused)["problem"],
              "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. The room API "
              "may also be off for this server in Zelk Bridge (the room → Apps & APIs).");

    auto longer = call(id, "/api/long", "k", "GET");
    ASSERT_TRUE(longer);
    std::string body = (*longer)["body"];
    EXPECT_EQ(body.size(), 2400u);  // 1,200 two-byte characters, none split
    EXPECT_EQ(valid_utf8(body), body);

    auto here = call(id, "/api/here", "k", "GET");
    ASSERT_TRUE(here);
    EXPECT_EQ((*here)["status"], 200);
    EXPECT_EQ((*here)["body"], "fine");
    EXPECT_EQ((*here)["url"], relay_.origin() + "/api/here");

    // The key never goes to another origin: the redirect itself is the answer.
    auto away = call(id, "/api/away", "k", "GET");
    ASSERT_TRUE(away);
    EXPECT_EQ((*away)["status"], 302);
    EXPECT_TRUE(other_.seen().empty());
}

TEST_F(TestApi, SelfSignedRelayIsUnreachable) {
    Certificate cert;
    Http secure(https_server(cert));
    secure->Get("/api/", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
    LinkConfig l = relay_link();
    l.appUrl = "";
    l.hostname = "127.0.0.1:" + p(secure.port());
    share(l);
    auto r = call("5ba2e0000001", "", "k", "GET");
    ASSERT_FALSE(r);
    const std::string start =
        "Could not reach 127.0.0.1:" + p(secure.port()) + ". Check this PC's internet connection. (";
    EXPECT_TRUE(r.error().message.starts_with(start)) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(")"));
    EXPECT_TRUE(secure.seen().empty());
}

}  // namespace apicheck_test
}  // namespace zbc::test
