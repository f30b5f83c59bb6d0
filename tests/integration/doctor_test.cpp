// `zelk-bridge-connect doctor` on the whole road, with real processes: the bridge simulator over HTTPS,
// the relaying stand-in tunnel program, a share on "PC A" and a database connection on "PC B". One hop
// is broken at a time and the doctor has to name it; its bundle must hold no secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/base/error.hpp"
#include "core/history/history.hpp"
#include "support/program_run.hpp"

namespace zbc::test {
namespace doctor_test {

using namespace std::chrono_literals;

// Something that takes every connection on a port and never speaks: a "tcp" database.
class SilentDatabase {
public:
    SilentDatabase() { start(); }
    ~SilentDatabase() { stop(); }
    SilentDatabase(const SilentDatabase&) = delete;
    SilentDatabase& operator=(const SilentDatabase&) = delete;

    void start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("the silent database cannot listen");
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lock(m_);
                taken_.push_back(c);
            }
        });
    }
    void stop() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
        std::lock_guard lock(m_);
        for (int c : taken_) ::close(c);
        taken_.clear();
    }

    const unsigned short port = free_port();

private:
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::vector<int> taken_;
};

Json door_for(const BridgeSim& sim, bool trust = true) {
    Json d = {{"timings", {{"restartFirst", 200}, {"restartCap", 1000}, {"probeWhyRead", 300}, {"doctorService", 3000}}}};
    if (trust) d["caFile"] = sim.ca().string();
    return d;
}

// Both PCs, connected through the simulator.
class Road : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(double_path("frpc-relay"), frpc_);
        sim_.admin({"room", "hq", "customerName=\"Acme Ltd\"", "dbPort=" + std::to_string(db_.port), "dbKind=tcp"});
        std::string server_code = sim_.admin({"code", "server", "hq"});
        std::string client_code = sim_.admin({"code", "client", "hq"});
        a_.emplace(options());
        Json added = a_->call("add_share", {{"code", server_code}});
        ASSERT_EQ(added["ok"], true) << added.dump();
        share_id_ = added["result"]["id"];
        ASSERT_TRUE(state_is(*a_, "connected")) << a_->call("list_connections").dump();
        b_.emplace(options());
        added = b_->call("add_database", {{"code", client_code}, {"port", client_port_}});
        ASSERT_EQ(added["ok"], true) << added.dump();
        client_id_ = added["result"]["id"];
        ASSERT_TRUE(state_is(*b_, "connected")) << b_->call("list_connections").dump();
    }

    Headless::Options options() {
        return {.env = {{"BRIDGE_URL", sim_.url()}, {"BRIDGE_CONNECT_FRPC", frpc_.string()}, {"ZBC_TEST_DOOR", door_for(sim_).dump()}},
                .args = {},
                .home = std::nullopt,
                .program = std::nullopt};
    }

    static bool state_is(Headless& app, const std::string& state) {
        return eventually([&] {
            Json l = app.call("list_connections");
            return l["ok"] == true && l["result"].size() == 1 && l["result"][0]["status"].is_object() &&
                   l["result"][0]["status"]["state"] == state;
        });
    }

    // The doctor as the user runs it beside `app`, with its report as JSON.
    struct Seen {
        Ran ran;
        Json report;
    };
    Seen doctor(const Headless& app, std::vector<std::string> extra = {}, bool trust = true) {
        auto env = home_env(app.home());
        env["BRIDGE_URL"] = sim_.url();
        env["BRIDGE_CONNECT_FRPC"] = frpc_.string();
        env["ZBC_TEST_DOOR"] = door_for(sim_, trust).dump();
        std::vector<std::string> argv{program().string(), "doctor", "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Seen s{run_capture(argv, env), {}};
        s.report = Json::parse(s.ran.out, nullptr, false);
        return s;
    }

    static Json first_failed(const Seen& s) { return s.report.is_object() ? s.report["firstFailed"] : Json(); }

    static Json finding(const Seen& s, const std::string& hop, const Json& connection = nullptr) {
        for (const auto& c : s.report["checks"])
            if (c["hop"] == hop && c["connection"] == connection) return c;
        return nullptr;
    }

    TempDir tools_;
    fs::path frpc_ = tools_.path() / "frpc";
    BridgeSim sim_{BridgeSim::Options{.https = true}};
    SilentDatabase db_;
    unsigned short client_port_ = free_port();
    std::optional<Headless> a_, b_;
    std::string share_id_, client_id_;
};

TEST_F(Road, EveryHopFineThenEachBrokenHopIsTheOneNamed) {
    for (Headless* pc : {&*a_, &*b_}) {
        auto s = doctor(*pc);
        EXPECT_EQ(s.ran.status, 0) << s.ran.out << s.ran.err;
        ASSERT_TRUE(s.report.is_object()) << s.ran.out;
        EXPECT_EQ(s.report["ok"], true) << s.ran.out;
        EXPECT_TRUE(s.report["firstFailed"].is_null());
        for (const auto& c : s.report["checks"]) EXPECT_TRUE(c["outcome"] == "ok" || c["outcome"] == "note") << c.dump();
    }
    // Every hop of the road is there, and B's database answered through the tunnel.
    auto b = doctor(*b_);
    for (std::string hop : {"dataFolder", "tunnelProgram", "openFiles", "serviceName", "serviceReach", "serviceCertificate", "instance"})
        EXPECT_EQ(finding(b, hop)["outcome"], "ok") << hop << " " << b.ran.out;
    for (std::string hop : {"files", "configuration", "tunnel", "localPort", "database"})
        EXPECT_EQ(finding(b, hop, client_id_)["outcome"], "ok") << hop << " " << b.ran.out;
    EXPECT_EQ(finding(doctor(*a_), "database", share_id_)["outcome"], "ok");
    EXPECT_EQ(finding(doctor(*a_), "configuration", share_id_)["outcome"], "ok");

    struct Break {
        std::string what;
        std::function<void()> apply;  // breaks one hop, for good or until `undo`
        std::function<void()> undo;
        Headless* pc;
        bool trust;
        std::string hop;
        Json connection;
        std::string says;
    };
    fs::path away = tools_.path() / "frpc.away";
    const fs::path client_config = b_->home() / "data" / "com.zelk.bridge-connect" / ("frpc-" + client_id_ + ".toml");
    const std::string client_text = read_file(client_config);
    std::vector<Break> breaks{
        {"client's configuration refused", [&] { write_file(client_config, client_text + "serverUsr = \"x\"\n"); },
         [&] { write_file(client_config, client_text); }, &*b_, true, "configuration", client_id_,
         "\"decode visitor at index 0: unmarshal VisitorConfig error: json: unknown field \"serverUsr\"\"."},
        {"tunnel program removed", [&] { fs::rename(frpc_, away); }, [&] { fs::rename(away, frpc_); }, &*a_, true,
         "tunnelProgram", nullptr, "frpc is missing from this installation (" + frpc_.string() + ")"},
        {"service certificate not trusted", [] {}, [] {}, &*b_, false, "serviceCertificate", nullptr, "is not valid for this PC"},
        {"share's database stopped", [&] { db_.stop(); }, [&] { db_.start(); }, &*a_, true, "database",
         share_id_, "Nothing answers on port " + std::to_string(db_.port) + " on this PC."},
        {"share's link revoked", [&] {
             sim_.admin({"link", "hq", "disabled"});
             ASSERT_TRUE(state_is(*a_, "cutOff"));
             // The refused tunnel is started again until the next pass of the keeper halts it; a doctor
             // between the two truly sees it connecting.
             ASSERT_TRUE(eventually([&] {
                 return first_failed(doctor(*a_)).value("text", std::string()).find("cut off") != std::string::npos;
             }));
         },
         [] {}, &*a_, true, "tunnel", share_id_, "Its tunnel is cut off. This server's link is disabled in Zelk Bridge."},
        {"client's program stopped", [&] {
             b_->close_input();
             ASSERT_EQ(b_->wait_exit(), 0);
         },
         [] {}, &*b_, true, "tunnel", client_id_, "Zelk Bridge Connect is not running, so its tunnel is down."},
        {"simulator stopped", [&] { sim_.stop(); }, [] {}, &*a_, true, "serviceReach", nullptr,
         "Could not reach Zelk Bridge (" + sim_.url() + ")"},
    };
    for (const auto& k : breaks) {
        SCOPED_TRACE(k.what);
        k.apply();
        auto s = doctor(*k.pc, {}, k.trust);
        EXPECT_EQ(s.ran.status, 1) << s.ran.out << s.ran.err;
        Json first = first_failed(s);
        ASSERT_TRUE(first.is_object()) << s.ran.out;
        EXPECT_EQ(first["hop"], k.hop) << s.ran.out;
        EXPECT_EQ(first["connection"], k.connection) << s.ran.out;
        EXPECT_NE(first["text"].get<std::string>().find(k.says), std::string::npos) << first.dump();
        EXPECT_EQ(s.report["ok"], false);
        k.undo();
    }
}

// frpc reaches the relay through a proxy in its environment: the doctor says so, naming only the variable.
TEST_F(Road, AProxyInTheEnvironmentIsNotedWithoutItsValue) {
    auto env = home_env(b_->home());
    env["BRIDGE_URL"] = sim_.url();
    env["BRIDGE_CONNECT_FRPC"] = frpc_.string();
    env["ZBC_TEST_DOOR"] = door_for(sim_).dump();
    env["HTTPS_PROXY"] = "http://pc-b:hunter2@127.0.0.1:9";
    env["NO_PROXY"] = "127.0.0.1";
    auto r = run_capture({program().string(), "doctor", "--json"}, env);
    Json report = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    std::vector<std::string> notes;
    for (const auto& c : report["checks"])
        if (c["hop"] == "tunnelProgram" && c["outcome"] == "note") notes.push_back(c["text"]);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "HTTPS_PROXY is set, so frpc reaches the Zelk relay through that proxy. If a tunnel cannot reach "
                         "the relay, check the proxy, or start Zelk Bridge Connect without it."}));
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

TEST_F(Road, TheHumanReportNamesTheFirstFailedHopInWords) {
    auto env = home_env(b_->home());
    env["BRIDGE_URL"] = sim_.url();
    env["BRIDGE_CONNECT_FRPC"] = (tools_.path() / "no-frpc").string();
    env["ZBC_TEST_DOOR"] = door_for(sim_).dump();
    auto r = run_capture({program().string(), "doctor"}, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ok      The data folder "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nConnection " + client_id_ + " (database on 127.0.0.1:" + std::to_string(client_port_) + ", Acme Ltd):\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nThe first hop that fails: the tunnel program. frpc is missing from this installation"), std::string::npos)
        << r.out;
}

// The bundle of a live share: the real link secret and tunnel keys stay out of it; it is 0600; a second
// run never writes over it.
TEST_F(Road, BundleOfALiveShareHoldsNoSecretAndIsNeverOverwritten) {
    fs::path data = a_->data();
    std::string secret = read_file(data / ("link-" + share_id_ + ".secret"));
    ASSERT_GE(secret.size(), 8u);
    std::vector<std::string> hidden{secret};
    std::string toml = read_file(data / ("frpc-" + share_id_ + ".toml"));
    for (std::string key : {"secretKey = \""}) {
        auto at = toml.find(key);
        ASSERT_NE(at, std::string::npos) << toml;
        hidden.push_back(toml.substr(at + key.size(), toml.find('"', at + key.size()) - at - key.size()));
    }
    TempDir out;
    fs::path file = out.path() / "support.tar";
    auto s = doctor(*a_, {"--bundle", file.string()});
    EXPECT_EQ(s.ran.status, 0) << s.ran.out << s.ran.err;
    EXPECT_EQ(s.report["bundle"], file.string());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(file_mode(file), 0600u);
    std::string bytes = read_file(file);
    for (const auto& h : hidden) EXPECT_EQ(bytes.find(h), std::string::npos) << "bundle holds " << h;

    fs::path x = out.path() / "x";
    fs::create_directories(x);
    ASSERT_EQ(run({"tar", "-xf", file.string(), "-C", x.string()}, out.path() / "tar.log"), 0) << read_file(out.path() / "tar.log");
    fs::path top = x / "zelk-bridge-connect-support";
    for (const std::string& member : std::vector<std::string>{"README.txt", "versions.txt", "doctor.txt", "doctor.json", "connections.json", "live.json",
                               "config/frpc-" + share_id_ + ".toml", "logs/frpc-" + share_id_ + ".log"})
        EXPECT_TRUE(fs::exists(top / member)) << member;
    EXPECT_NE(read_file(top / "versions.txt").find("Zelk Bridge Connect 0.8.2\nfrpc: 0.0.0-relay\n"), std::string::npos);
    EXPECT_NE(read_file(top / ("logs/frpc-" + share_id_ + ".log")).find("login to server success"), std::string::npos);
    EXPECT_EQ(Json::parse(read_file(top / "doctor.json"))["ok"], true);
    EXPECT_EQ(Json::parse(read_file(top / "connections.json"))[0]["id"], share_id_);

    auto again = doctor(*a_, {"--bundle", file.string()});
    EXPECT_EQ(again.ran.status, 4);
    EXPECT_NE(again.ran.err.find(file.string() + " already exists. The doctor never writes over a file"), std::string::npos)
        << again.ran.err;
    EXPECT_EQ(read_file(file), bytes);
}

// Marker secrets planted where secrets live (the link secret file, the tunnel configuration, a tunnel
// log) never reach the bundle, with no program running and the service away.
TEST(Doctor, PlantedSecretsNeverReachTheBundle) {
    TempDir home;
    fs::path data = data_in(home.path());
    const std::string share = "5ea5e0000001", client = "c1e000000002";
    SilentDatabase held;  // another program on the client connection's port
    write_file(data / "connections.json", Json::array({
        {{"id", share}, {"kind", {{"type", "share"}, {"user", "link-user-1"}}}, {"customerName", "Acme Ltd"},
         {"pcName", "HQ"}, {"server", "hq.acme.example"}, {"createdAt", "2026-01-02T03:04:05Z"}},
        {{"id", client}, {"kind", {{"type", "database"}, {"port", held.port}, {"db", "postgres"}}}, {"customerName", "Acme Ltd"},
         {"pcName", "Front desk"}, {"server", "127.0.0.1"}, {"createdAt", "2026-01-02T03:04:05Z"}}}).dump(2));
    const std::vector<std::string> markers{"MARKER-LINK-SECRET-1", "MARKER-TOML-KEY-2", "MARKER-TOML-TOKEN-3",
                                           "MARKER-TOML-MULTI-4", "MARKER-TOML-ODD-5",  "MARKER-LOG-TOKEN-6",
                                           "MARKER-LOG-BEARER-7", "MARKER-LOG-JSON-8",  "MARKER-VISIT-KEY-9",
                                           "MARKER-APP-KEY-10", "MARKER-HISTORY-TOKEN-11"};
    write_file(data / ("link-" + share + ".secret"), markers[0] + "\n");
    write_file(data / ("frpc-" + share + ".toml"),
               "# written for " + markers[4] + "\nserverAddr = \"127.0.0.1\"\nserverPort = 7000\nuser = \"link-user-1\"\n"
               "auth.token = \"" + markers[2] + "\"\nmeta = '''\n" + markers[3] + "\n'''\n\n[[proxies]]\nname = \"db\"\n"
               "type = \"stcp\"\nlocalPort = 5432\nsecretKey = \"" + markers[1] + "\"\n");
    write_file(data / ("frpc-" + share + ".log"),
               "login to server success\ndial with token=" + markers[5] + " done\nAuthorization: Bearer " + markers[6] +
               "\n{\"secret\": \"" + markers[7] + "\"}\nsent " + markers[0] + " to the relay\nX-Bridge-Key: " + markers[9] +
                   "\nproxy [db] start proxy success\n");
    write_file(data / ("frpc-" + client + ".toml"),
               "serverAddr = \"127.0.0.1\"\n[[visitors]]\nname = \"v\"\nserverName = \"hq.db\"\nsecretKey = \"" + markers[8] +
                   "\"\nbindPort = 1\n");
    write_file(data / ("frpc-" + client + ".log"), "start visitor success\nvisiting with " + markers[8] + "\n[W] unknown client\n");
    // A history with a drop whose message quotes secrets, cut off at its end as a crash leaves it.
    write_file(data / ("history-" + client + ".jsonl"),
               R"({"type":"state","state":"connected","message":null,"at":"2026-01-02T03:05:00Z"})" "\n"
               R"({"type":"state","state":"cutOff","message":"The relay said token=)" + markers[10] + " and " + markers[8] +
                   R"(.","at":"2026-01-02T03:06:00Z"})" "\n"
               R"({"type":"state","state":"connected","message":null,"at":"2026-01-02T03:06:06Z"})" "\n"
               R"({"type":"check","ok":true,"product":"PostgreSQL","problem":null,"rtt_ms":34,"at":"2026-01-02T03:07:00Z"})" "\n"
               R"({"type":"state","sta)");
    for (const auto& f : {"frpc-" + share + ".toml", "frpc-" + client + ".toml"}) ::chmod((data / f).c_str(), 0600);
    ::chmod((data / ("link-" + share + ".secret")).c_str(), 0644);  // left open by some other tool
    std::string before = read_file(data / "connections.json");

    auto env = home_env(home.path());
    env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
    env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-relay").string();
    fs::path file = home.path() / "bundle.tar";
    auto r = run_capture({program().string(), "doctor", "--bundle", file.string()}, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;  // the service is away
    EXPECT_NE(r.out.find("Support bundle written to " + file.string() + "."), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(file_mode(file), 0600u);

    std::string bytes = read_file(file);
    for (const auto& m : markers) {
        EXPECT_EQ(bytes.find(m), std::string::npos) << m;
        EXPECT_EQ(r.out.find(m), std::string::npos) << m;
    }
    // Read as an archive, it is the same: nothing, in no member.
    fs::path x = home.path() / "x";
    fs::create_directories(x);
    ASSERT_EQ(run({"tar", "-xf", file.string(), "-C", x.string()}, home.path() / "tar.log"), 0);
    int members = 0;
    for (const auto& e : fs::recursive_directory_iterator(x)) {
        if (!e.is_regular_file()) continue;
        ++members;
        std::string text = read_file(e.path());
        for (const auto& m : markers) EXPECT_EQ(text.find(m), std::string::npos) << m << " in " << e.path();
    }
    EXPECT_GE(members, 10);
    fs::path top = x / "zelk-bridge-connect-support";
    // The history comes whole but for its torn line, and the report names the last drop.
    auto history = read_history_text(read_file(top / ("history/history-" + client + ".jsonl")));
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3].rtt_ms, 34);
    const std::string drop = "  " + client + ": last drop 2026-01-02T03:06:00Z (cut off for 6 s): The relay said token=[redacted]";
    EXPECT_NE(r.out.find(drop), std::string::npos) << r.out;
    EXPECT_NE(read_file(top / "doctor.txt").find(drop), std::string::npos);
    EXPECT_EQ(Json::parse(read_file(top / "doctor.json"))["lastDrops"][share], "no history yet");
    // What helps the support call stays: the harmless settings and log lines, the report.
    std::string config = read_file(top / ("config/frpc-" + share + ".toml"));
    EXPECT_NE(config.find("serverAddr = \"127.0.0.1\""), std::string::npos) << config;
    EXPECT_NE(config.find("localPort = 5432"), std::string::npos) << config;
    EXPECT_NE(config.find("secretKey = \"[redacted]\""), std::string::npos) << config;
    std::string log = read_file(top / ("logs/frpc-" + share + ".log"));
    EXPECT_NE(log.find("login to server success\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: Bearer [redacted]"), std::string::npos) << log;
    EXPECT_NE(read_file(top / "doctor.txt").find("is not running"), std::string::npos);
    EXPECT_FALSE(fs::exists(top / "live.json"));
    // With no program running, the report says what the files and this PC say.
    Json report = Json::parse(read_file(top / "doctor.json"));
    auto text_of = [&](const std::string& hop, const std::string& id) {
        for (const auto& c : report["checks"])
            if (c["hop"] == hop && c["connection"] == id) return c["outcome"].get<std::string>() + ": " + c["text"].get<std::string>();
        return std::string("none");
    };
    EXPECT_EQ(text_of("tunnel", share), "failed: Zelk Bridge Connect is not running, so its tunnel is down. Its last run was connected.");
    EXPECT_EQ(text_of("tunnel", client),
              "failed: Zelk Bridge Connect is not running, so its tunnel is down. Its last run said: Zelk Bridge does not know "
              "this PC any more. Remove this connection and ask the server's owner for a new client code.");
    EXPECT_EQ(text_of("localPort", client), "failed: Another program holds port " + std::to_string(held.port) +
                                                " on this PC, and Zelk Bridge Connect is not running.");
    EXPECT_TRUE(text_of("link", share).starts_with("failed: Its link configuration could not be fetched. Could not reach Zelk Bridge (")) << text_of("link", share);
    std::vector<std::string> files;
    for (const auto& c : report["checks"])
        if (c["hop"] == "files" && c["connection"] == share) files.push_back(c["outcome"].get<std::string>() + ": " + c["text"].get<std::string>());
    const fs::path secret_file = data / ("link-" + share + ".secret");
    EXPECT_EQ(files, (std::vector<std::string>{"ok: Its link secret is in place.",
                                               "note: link-" + share + ".secret can be read by other users of this PC (mode 0644). chmod 600 " +
                                                   secret_file.string() + " makes it yours alone."}));
    // The doctor changed nothing in the data folder.
    EXPECT_EQ(read_file(data / "connections.json"), before);
}

// The link secret as logs write it (inside a URL, JSON, Base64, at a line end), a token written with
// TOML escapes and a comment after a harmless key: none of it reaches the bundle. And a name carrying
// terminal escapes is printed with them shown, not acted on.
TEST(Doctor, SecretsInEveryWrittenFormStayOutOfTheBundle) {
    TempDir home;
    fs::path data = data_in(home.path());
    const std::string share = "5ea5e0000003";
    const std::string secret = "lk/Secret+Value \"15\"";
    const std::string customer = "Acme\x1b]0;owned\x07\x1b[2J";
    write_file(data / "connections.json",
               Json::array({{{"id", share}, {"kind", {{"type", "share"}, {"user", "link-user-1"}}}, {"customerName", customer},
                             {"pcName", "HQ"}, {"server", "hq.acme.example"}, {"createdAt", "2026-01-02T03:04:05Z"}}})
                   .dump(2));
    write_file(data / ("link-" + share + ".secret"), secret + "\n");
    write_file(data / ("frpc-" + share + ".toml"),
               "serverAddr = \"127.0.0.1\" # was MARKER-COMMENT-16\nuser = \"link-user-1\"\n"
               "auth.token = \"tok\\u002DMARKER\\u002D17\"\n");
    const std::map<std::string, std::string> forms = {
        {"URL", "lk%2FSecret%2BValue%20%2215%22"},
        {"form", "lk%2FSecret%2BValue+%2215%22"},
        {"JSON", R"(lk/Secret+Value \"15\")"},
        {"Base64", "bGsvU2VjcmV0K1ZhbHVlICIxNSI="},
        {"token", "tok-MARKER-17"},
    };
    std::string log = "login to server success\n";
    for (const auto& [name, text] : forms) log += "sent " + text + " as " + name + "\n";
    log += "last " + secret + "\nproxy [db] start proxy success\n";
    write_file(data / ("frpc-" + share + ".log"), log);
    for (const auto& f : {"frpc-" + share + ".toml", "link-" + share + ".secret"}) ::chmod((data / f).c_str(), 0600);

    auto env = home_env(home.path());
    env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
    env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-relay").string();
    fs::path file = home.path() / "bundle.tar";
    auto r = run_capture({program().string(), "doctor", "--bundle", file.string()}, env);
    ASSERT_TRUE(fs::exists(file)) << r.out << r.err;
    std::string bytes = read_file(file);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    for (const auto& [name, text] : forms) EXPECT_EQ(bytes.find(text), std::string::npos) << name;
    EXPECT_EQ(bytes.find("MARKER-COMMENT-16"), std::string::npos);
    fs::path x = home.path() / "x";
    fs::create_directories(x);
    ASSERT_EQ(run({"tar", "-xf", file.string(), "-C", x.string()}, home.path() / "tar.log"), 0);
    fs::path top = x / "zelk-bridge-connect-support";
    std::string kept = read_file(top / ("logs/frpc-" + share + ".log"));
    EXPECT_NE(kept.find("last [redacted]\nproxy [db] start proxy success\n"), std::string::npos) << kept;
    EXPECT_NE(read_file(top / ("config/frpc-" + share + ".toml")).find("serverAddr = \"127.0.0.1\"\n"), std::string::npos);

    // The report shows the name's escapes as text, on the terminal and in the bundle alike.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Acme\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(top / "doctor.txt").find('\x1b'), std::string::npos);
}

TEST(Doctor, UsageErrorsAndABrokenDataFolder) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // in standard error
    };
    write_file(home.path() / "taken.tar", "mine");
    std::vector<Case> cases{
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"extra"}, 2, "unexpected argument `extra`"},
        {{"--bundle"}, 2, "--bundle needs a file name"},
        {{"--bundle", (home.path() / "taken.tar").string()}, 4, "taken.tar already exists. The doctor never writes over a file"},
        {{"--bundle", (home.path() / "no-such-folder" / "b.tar").string(), "--json"}, 4, "Could not write the support bundle"},
    };
    auto env = home_env(home.path());
    env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
    for (const auto& c : cases) {
        std::vector<std::string> argv{program().string(), "doctor"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_capture(argv, env);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(home.path() / "taken.tar"), "mine");
    auto help = run_capture({program().string(), "doctor", "--help"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: zelk-bridge-connect doctor [--json] [--bundle FILE]"), std::string::npos) << help.out;

    // A data folder that is a file, and a service address that is not one.
    fs::create_directories(home.path() / "data");
    write_file(home.path() / "data" / "com.zelk.bridge-connect", "not a folder");
    env["BRIDGE_URL"] = "not a web address";
    auto r = run_capture({program().string(), "doctor", "--json"}, env);
    EXPECT_EQ(r.status, 1);
    Json report = Json::parse(r.out);
    EXPECT_EQ(report["firstFailed"]["hop"], "dataFolder") << r.out;
    EXPECT_NE(report["firstFailed"]["text"].get<std::string>().find("is not a folder"), std::string::npos);
    bool service_named = false;
    for (const auto& c : report["checks"])
        if (c["hop"] == "serviceName") service_named = c["outcome"] == "failed" && c["text"].get<std::string>().find("not a web address") != std::string::npos;
    EXPECT_TRUE(service_named) << r.out;
}

// A build that ships no frpc says, for every way the tunnel program can be missing or broken, where to
// get one and where to put it.
TEST(Doctor, AMissingOrBrokenTunnelProgramIsToldWhereToGetOne) {
    TempDir home;
    TempDir place;
    const std::string get_one = "Download frp 0.61 to 0.70 for this system from https://github.com/fatedier/frp/releases, "
                                "then put its frpc beside the zelk-bridge-connect program or set BRIDGE_CONNECT_FRPC to its path.";
    const fs::path folder = place / "a-folder";
    fs::create_directory(folder);
    const fs::path not_runnable = place / "frpc-0644";
    write_file(not_runnable, "#!/bin/sh\n");
    ::chmod(not_runnable.c_str(), 0644);
    const fs::path dies = place / "frpc-dies";
    write_file(dies, "#!/bin/sh\nkill -9 $$\n");
    ::chmod(dies.c_str(), 0755);
    struct Case {
        fs::path frpc;
        std::string says;
    };
    const std::vector<Case> cases{
        {place / "none", "frpc is missing from this installation (" + (place / "none").string() + "). " + without_frpc},
        {folder, "frpc at " + folder.string() + " is not a program file. " + get_one},
        {dies, "frpc at " + dies.string() + " stopped at once (signal 9). " + get_one},
    };
    auto env = home_env(home.path());
    env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
    std::vector<Case> all = cases;
    if (::geteuid() != 0) all.push_back({not_runnable, "frpc at " + not_runnable.string() + " may not be run: " +
                                                           zbc::os_error_text(EACCES) + ". " + get_one});
    for (const auto& c : all) {
        env["BRIDGE_CONNECT_FRPC"] = c.frpc.string();
        auto r = run_capture({program().string(), "doctor", "--json"}, env);
        EXPECT_EQ(r.status, 1) << r.err;
        Json report = Json::parse(r.out);
        std::string said;
        for (const auto& check : report["checks"])
            if (check["hop"] == "tunnelProgram") said = check["text"];
        EXPECT_EQ(said, c.says);
    }
}

// A first run: no data folder yet, and a service address on this PC where nothing listens.
TEST(Doctor, AFolderNotMadeYetAndAServiceOnThisPcAreToldAsTheyAre) {
    TempDir home;
    auto env = home_env(home.path());
    const std::string origin = "http://127.0.0.1:" + std::to_string(free_port());
    env["BRIDGE_URL"] = origin;
    auto r = run_capture({program().string(), "doctor", "--json"}, env);
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, Json> by_hop;
    const Json report = Json::parse(r.out);
    for (const auto& c : report["checks"]) by_hop[c["hop"].get<std::string>()] = c;
    EXPECT_EQ(by_hop["dataFolder"]["outcome"], "note");
    EXPECT_NE(by_hop["dataFolder"]["text"].get<std::string>().find("does not exist yet"), std::string::npos);
    EXPECT_EQ(by_hop["instance"]["outcome"], "note");
    EXPECT_EQ(by_hop["instance"]["text"], "Zelk Bridge Connect is not running: it has not made its data folder yet.");
    EXPECT_EQ(by_hop["serviceReach"]["outcome"], "failed");
    const std::string reach = by_hop["serviceReach"]["text"];
    EXPECT_EQ(reach.rfind("Could not reach Zelk Bridge (" + origin + "): nothing takes connections there on this PC. "
                          "Start the service there, or check BRIDGE_URL. (", 0),
              0u)
        << reach;
    EXPECT_EQ(reach.find("internet"), std::string::npos) << reach;
    // Still nothing made: the doctor only looks.
    EXPECT_FALSE(fs::exists(home / "data" / "com.zelk.bridge-connect"));
}

// The limit of open files the program would run with, against four a stored database connection.
TEST(Doctor, ShowsTheLimitOfOpenFilesAndWhenTunnelsLackRoom) {
    TempDir home;
    auto env = home_env(home.path());
    env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
    Json list = Json::array();
    for (int i = 0; i < 40; ++i)
        list.push_back({{"id", "f" + std::to_string(100000 + i)},
                        {"kind", {{"type", "database"}, {"port", 20000 + i}, {"db", "tcp"}}},
                        {"customerName", "Acme"}, {"pcName", "PC-1"}, {"server", "s"},
                        {"createdAt", "2026-01-01T00:00:00Z"}});
    fs::path data = home / "data" / "com.zelk.bridge-connect";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    write_file(data / "connections.json", list.dump());
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max < 224) GTEST_SKIP() << "the hard limit here is " << rl.rlim_max;
    const std::string hard = std::to_string(rl.rlim_max);
    const std::string each = " files open at once, the most this user may have; each tunnel takes four";
    struct Case {
        const char* name;
        std::string ulimit;  // both limits, or none
        std::string outcome, text;
    } cases[] = {
        {"a soft limit below the hard one is raised", "-Sn 128", "ok",
         "Zelk Bridge Connect may have " + hard + each + ", so the 40 stored database connections have room."},
        {"a hard limit too low for 40 tunnels", "-n 128", "failed",
         "Zelk Bridge Connect may have 128" + each + ", so not every one of the 40 stored database connections can "
         "run. Raise this user's limit of open files (nofile in /etc/security/limits.conf, or LimitNOFILE= for a "
         "service)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_capture({"/bin/sh", "-c", "ulimit " + c.ulimit + " && exec \"$0\" doctor --json", program().string()}, env);
        const Json report = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << r.out << r.err;
        Json found;
        for (const auto& check : report["checks"])
            if (check["hop"] == "openFiles") found = check;
        EXPECT_EQ(found["outcome"], c.outcome) << found.dump();
        EXPECT_EQ(found["text"], c.text);
    }
}

TEST(Doctor, FilesThatAreNoFilesNeverStallItAndALooseFolderIsNoted) {
    const std::string id = "dddddddddddd";
    const std::string list = R"([{"id": ")" + id + R"(", "kind": {"type": "database", "port": 15999, "db": "tcp"},
        "customerName": "Acme", "pcName": "PC-1", "server": "s", "createdAt": "2026-01-01T00:00:00Z"}])";
    struct Case {
        const char* name;
        std::vector<std::string> fifos;                         // in the data folder
        bool listed;                                            // connections.json holds the connection
        std::vector<std::pair<std::string, std::string>> says;  // hop, a part of its text
    };
    const std::vector<Case> cases{
        {"a FIFO at the list",
         {"connections.json"},
         false,
         {{"dataFolder", "connections.json cannot be read (Not a regular file)"}}},
        {"FIFOs at its configuration and log",
         {"frpc-" + id + ".toml", "frpc-" + id + ".log"},
         true,
         {{"files", "Its tunnel configuration "}, {"files", ".toml cannot be read: Not a regular file."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        fs::path data = data_in(home.path());
        if (c.listed) write_file(data / "connections.json", list);
        for (const auto& f : c.fifos) ASSERT_EQ(::mkfifo((data / f).c_str(), 0600), 0) << f;
        ::chmod(data.c_str(), 0755);
        auto env = home_env(home.path());
        env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
        auto r = run_capture({"/usr/bin/timeout", "20", program().string(), "doctor", "--json"}, env);
        EXPECT_EQ(r.status, 1) << r.err;  // 124: it waited on a FIFO until killed
        if (r.status != 1) continue;
        Json report = Json::parse(r.out);
        for (const auto& [hop, part] : c.says) {
            bool found = false;
            for (const auto& f : report["checks"])
                found = found || (f["hop"] == hop && f["text"].get<std::string>().find(part) != std::string::npos);
            EXPECT_TRUE(found) << hop << ": " << part << "\n" << r.out;
        }
        if (c.listed) {
            const std::string note =
                "The data folder " + data.string() +
                " can be opened by other users of this PC (mode 0755). Zelk Bridge Connect makes it "
                "yours alone when it starts; chmod 700 " +
                data.string() + " does it now.";
            bool noted = false;
            for (const auto& f : report["checks"])
                noted = noted || (f["hop"] == "dataFolder" && f["outcome"] == "note" && f["text"] == note);
            EXPECT_TRUE(noted) << r.out;
        }
        EXPECT_EQ(file_mode(data), 0755u) << "the doctor changes nothing";
    }
}

}  // namespace doctor_test
}  // namespace zbc::test
