// The database probe against fixture peers that speak (or fail to speak) each handshake.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/connections/core.hpp"
#include "core/checks/dbcheck.hpp"
#include "core/checks/sqlcheck.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace dbcheck_test {

using namespace std::chrono_literals;
using Handler = RawServer::Handler;

// Short limits so that silent peers end quickly; the logic under test is the same.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = timings();
        Timings t;
        t.probeConnect = 1000ms;
        t.probeReadTunnel = 400ms;
        t.probeReadLocal = 300ms;
        t.probeRetryReadTunnel = 200ms;
        t.probeRetryReadLocal = 150ms;
        t.probeWhyRead = 250ms;
        set_timings(t);
    }
    void TearDown() override { set_timings(saved_); }
    Timings saved_;
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

std::string tds_reply(std::string payload, int type = 4, std::optional<std::size_t> length = std::nullopt) {
    std::size_t len = length.value_or(payload.size() + 8);
    return bytes({type, 1, static_cast<int>((len >> 8) & 0xFF), static_cast<int>(len & 0xFF), 0, 0, 1, 0}) + payload;
}
// VERSION as the only option, data right after the terminator.
std::string tds_version(int major, int minor, int build) {
    return bytes({0x00, 0x00, 0x06, 0x00, 0x06, 0xFF, major, minor, (build >> 8) & 0xFF, build & 0xFF, 0, 0});
}

std::string mongo_reply(std::string body_doc, int opcode = 1, std::optional<std::uint32_t> length = std::nullopt) {
    std::string body = le32(0) + std::string(8, '\0') + le32(0) + le32(1) + body_doc;
    auto len = length.value_or(static_cast<std::uint32_t>(16 + body.size()));
    return le32(len) + le32(7) + le32(22082) + le32(static_cast<std::uint32_t>(opcode)) + body;
}
std::string bson_wire(int v) {
    std::string e = std::string("\x08ismaster\0\x01", 11) + std::string("\x10maxWireVersion\0", 16) +
                    le32(static_cast<std::uint32_t>(v));
    return le32(static_cast<std::uint32_t>(4 + e.size() + 1)) + e + std::string(1, '\0');
}

struct Case {
    const char* name;
    Handler peer;
    DbKind kind;
    Via via;
    bool ok;
    std::optional<std::string> product, version, problem;  // "{p}" stands for the port
    std::optional<DbKind> found = std::nullopt;
};

std::string with_port(std::string text, unsigned short port) {
    auto at = text.find("{p}");
    while (at != std::string::npos) {
        text.replace(at, 3, std::to_string(port));
        at = text.find("{p}");
    }
    return text;
}

const std::string kRelayTail =
    "On the server PC, Zelk Bridge Connect shows what to fix; the server may also be switched off.";

TEST_F(ProbeTest, HandshakeTable) {
    const std::string mysql8 = mysql_greeting("8.0.36");
    const std::string mariadb = mysql_greeting("5.5.5-10.11.6-MariaDB-0+deb12u1");
    const std::string sql2019 = tds_reply(tds_version(15, 0, 2000));
    const auto L = Via::Local;
    const auto T = Via::Tunnel;
    std::vector<Case> cases = {
        {"mysql 8", RawServer::speak_first(mysql8), DbKind::MySql, L, true, "MySQL 8.0.36", "8.0.36", {}},
        {"mariadb behind 5.5.5-", RawServer::speak_first(mariadb), DbKind::MySql, L, true, "MariaDB 10.11.6", "10.11.6", {}},
        {"version without digits", RawServer::speak_first(mysql_greeting("beta-1")), DbKind::MySql, L, true, "MySQL", {}, {}},
        {"mysql error with sql state",
         RawServer::speak_first(mysql_packet(0, bytes({0xFF, 0x15, 0x04}) + "#28000Access denied  ")), DbKind::MySql, L,
         false, {}, {}, "MySQL / MariaDB answers on port {p}, but turns connections away: Access denied"},
        {"mysql error through the tunnel",
         RawServer::speak_first(mysql_packet(0, bytes({0xFF, 0x6A, 0x04}) + "Host 'pc' is not allowed")), DbKind::MySql,
         T, false, {}, {}, "The server's MySQL / MariaDB answered, but turned the connection away: Host 'pc' is not allowed"},
        {"mysql sequence 1", RawServer::speak_first(mysql_packet(1, mysql8.substr(4))), DbKind::MySql, L, false, {}, {},
         "Something answers on port {p}, but it is not MySQL / MariaDB (not its answer)."},
        {"mysql length 4097", RawServer::speak_first(mysql_greeting("8.0.36", 4097)), DbKind::MySql, L, false, {}, {},
         "Something answers on port {p}, but it is not MySQL / MariaDB (not its answer)."},
        {"mysql length 4096", RawServer::speak_first(mysql_greeting("8.0.36", 4096)), DbKind::MySql, L, true,
         "MySQL 8.0.36", "8.0.36", {}},
        {"mysql truncated", RawServer::speak_first(mysql_greeting("8.0.36").substr(0, 20)), DbKind::MySql, L, false, {},
         {}, "Something answers on port {p}, but it is not MySQL / MariaDB (not its answer)."},
        {"greeting without zero", RawServer::speak_first(mysql_packet(0, "\x0a" "8.0.36xxxx")), DbKind::MySql, L,
         false, {}, {}, "Something answers on port {p}, but it is not MySQL / MariaDB (not its answer)."},
        {"postgres N", RawServer::answer_after(8, "N"), DbKind::Postgres, L, true, "PostgreSQL", {}, {}},
        {"postgres S", RawServer::answer_after(8, "S"), DbKind::Postgres, T, true, "PostgreSQL", {}, {}},
        {"postgres other byte", RawServer::answer_after(8, "X"), DbKind::Postgres, L, false, {}, {},
         "Something answers on port {p}, but it is not PostgreSQL (not its answer)."},
        // A MySQL greeting's length byte reads as "N" (78) or "E" (69): the server spoke first.
        {"5.7.44-log greeting as postgres", RawServer::speak_first(mysql_greeting("5.7.44-log")), DbKind::Postgres, L,
         false, {}, {},
         "Port {p} answers, but it is MySQL 5.7.44, not PostgreSQL. In Zelk Bridge, set this server's database to "
         "MySQL / MariaDB, or enter PostgreSQL's own port.",
         DbKind::MySql},
        {"69-byte greeting as postgres", RawServer::speak_first(mysql_greeting("8.0.36", 69)), DbKind::Postgres, T,
         true, "MySQL 8.0.36", "8.0.36", {}, DbKind::MySql},
        {"mongodb 7.0", RawServer::answer_after(58, mongo_reply(bson_wire(21))), DbKind::MongoDb, L, true,
         "MongoDB 7.0", "7.0", {}},
        {"mongodb 6.0 as OP_MSG", RawServer::answer_after(58, mongo_reply(bson_wire(17), 2013)), DbKind::MongoDb, L,
         true, "MongoDB 6.0", "6.0", {}},
        {"mongodb 8 or later", RawServer::answer_after(58, mongo_reply(bson_wire(30))), DbKind::MongoDb, T, true,
         "MongoDB 8 or later", "8 or later", {}},
        {"mongodb unnamed wire version", RawServer::answer_after(58, mongo_reply(bson_wire(12))), DbKind::MongoDb, L,
         true, "MongoDB", {}, {}},
        {"mongodb without marker", RawServer::answer_after(58, mongo_reply(std::string(20, '\x01'))), DbKind::MongoDb,
         L, true, "MongoDB", {}, {}},
        {"mongodb marker at the end", RawServer::answer_after(58, mongo_reply(bson_wire(21).substr(0, 30))),
         DbKind::MongoDb, L, true, "MongoDB", {}, {}},
        {"mongodb wrong opcode", RawServer::answer_after(58, mongo_reply(bson_wire(21), 2004)), DbKind::MongoDb, L,
         false, {}, {}, "Something answers on port {p}, but it is not MongoDB (not its answer)."},
        {"mongodb 1,048,577 bytes", RawServer::answer_after(58, mongo_reply(bson_wire(21), 1, 1'048'577)),
         DbKind::MongoDb, L, false, {}, {}, "Something answers on port {p}, but it is not MongoDB (not its answer)."},
        {"mongodb truncated", RawServer::answer_after_and_close(58, mongo_reply(bson_wire(21), 1, 400)),
         DbKind::MongoDb, L, false, {}, {}, "Something answers on port {p}, but it is not MongoDB (not its answer)."},
        {"sql server 2019", RawServer::answer_after(47, sql2019), DbKind::SqlServer, L, true, "SQL Server 2019",
         "15.0.2000", {}},
        {"sql server without version", RawServer::answer_after(47, tds_reply(bytes({0xFF}))), DbKind::SqlServer, L,
         true, "SQL Server", {}, {}},
        {"sql server length FFFF", RawServer::answer_after(47, tds_reply(tds_version(16, 0, 1000) + std::string(65'515, 'x'), 4, 0xFFFF)),
         DbKind::SqlServer, L, true, "SQL Server 2022", "16.0.1000", {}},
        {"sql server wrong type", RawServer::answer_after(47, tds_reply(tds_version(15, 0, 2000), 0x12)),
         DbKind::SqlServer, L, false, {}, {}, "Something answers on port {p}, but it is not SQL Server (not its answer)."},
        {"sql server truncated", RawServer::answer_after_and_close(47, sql2019.substr(0, 12)), DbKind::SqlServer, L,
         false, {}, {}, "Something answers on port {p}, but it is not SQL Server (not its answer)."},
        {"TLS-only sql server closes", RawServer::answer_after_and_close(47, ""), DbKind::SqlServer, L, false, {}, {},
         "Something answers on port {p}, but it is not SQL Server (it hung up)."},
        {"TLS-only sql server alerts", RawServer::answer_after_and_close(47, bytes({0x15, 3, 3, 0, 2, 2, 40})),
         DbKind::SqlServer, T, false, {}, {},
         "The relay connected, but the server's SQL Server did not answer (it hung up). " + kRelayTail},
        {"sql server expected, mysql through the tunnel", RawServer::speak_first(mysql8), DbKind::SqlServer, T, true,
         "MySQL 8.0.36", "8.0.36", {}, DbKind::MySql},
        {"mysql expected, sql server locally", RawServer::answer_after(47, sql2019), DbKind::MySql, L, false, {}, {},
         "Port {p} answers, but it is SQL Server 2019, not MySQL / MariaDB. In Zelk Bridge, set this server's database "
         "to SQL Server, or enter MySQL / MariaDB's own port.",
         DbKind::SqlServer},
        {"silent as postgres", RawServer::silent(), DbKind::Postgres, L, false, {}, {},
         "Something answers on port {p}, but it is not PostgreSQL (no answer)."},
        {"accept and close as mysql", RawServer::close_at_once(), DbKind::MySql, T, false, {}, {},
         "The relay connected, but the server's MySQL / MariaDB did not answer (it hung up). " + kRelayTail},
        {"garbage", RawServer::speak_first("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"), DbKind::MySql, L, false, {}, {},
         "Something answers on port {p}, but it is not MySQL / MariaDB (not its answer)."},
        {"tcp locally", RawServer::close_at_once(), DbKind::Tcp, L, true, {}, {}, {}},
        {"tcp silent through the tunnel", RawServer::silent(), DbKind::Tcp, T, true, {}, {}, {}},
        {"tcp speaking through the tunnel", RawServer::speak_first("hello"), DbKind::Tcp, T, true, {}, {}, {}},
        {"tcp closed through the tunnel", RawServer::close_at_once(), DbKind::Tcp, T, false, {}, {},
         "The relay connected, but the program on the server did not answer (it hung up). " + kRelayTail},
    };
    for (const auto& c : cases) {
        RawServer server(c.peer);
        Probe p = probe(c.kind, server.port(), c.via);
        Probe want{c.ok, c.product, c.version,
                   c.problem ? std::optional(with_port(*c.problem, server.port())) : std::nullopt, c.found};
        EXPECT_EQ(probe_to_json(p), probe_to_json(want)) << c.name;
    }
}

// A bad header is not MySQL (asked directly: a 4-byte payload's header also reads as a TDS header, so
// the probe's search would find "SQL Server").
TEST_F(ProbeTest, MySqlHeaderIsCheckedFirst) {
    for (const std::string& peer : {mysql_packet(0, "\x0a" "8.0"), mysql_packet(1, "\x0a" "8.0.36\0xx"),
                                    mysql_greeting("8.0.36", 4097).substr(0, 4)}) {
        RawServer server(RawServer::speak_first(peer));
        auto stream = connect(server.port(), 5000ms);
        ASSERT_TRUE(stream);
        EXPECT_EQ(std::get<Why>(ask_mysql(*stream)).kind, WhyKind::NotItsAnswer);
    }
}

TEST_F(ProbeTest, NothingListening) {
    unsigned short port = free_port();
    const std::string p = std::to_string(port);
    EXPECT_EQ(probe(DbKind::MySql, port, Via::Local).problem, "Nothing answers on port " + p + " on this PC.");
    EXPECT_EQ(probe(DbKind::Tcp, port, Via::Local).problem,
              "Nothing answers on port " + p + " on this PC. Start the program, or check its port.");
    Probe tunnel = probe(DbKind::Postgres, port, Via::Tunnel);
    EXPECT_EQ(probe_to_json(tunnel),
              probe_to_json(Probe{false, {}, {}, "The connection is not running on this PC. Try Retry now.", {}}));
}

TEST_F(ProbeTest, SendsTheExactRequests) {
    RawServer sql(RawServer::answer_after(47, tds_reply(tds_version(15, 0, 2000))));
    RawServer mongo(RawServer::answer_after(58, mongo_reply(bson_wire(21))));
    RawServer pg(RawServer::answer_after(8, "N"));
    ASSERT_TRUE(probe(DbKind::SqlServer, sql.port(), Via::Local).ok);
    ASSERT_TRUE(probe(DbKind::MongoDb, mongo.port(), Via::Local).ok);
    ASSERT_TRUE(probe(DbKind::Postgres, pg.port(), Via::Local).ok);
    ASSERT_TRUE(sql.wait_done(1) && mongo.wait_done(1) && pg.wait_done(1));

    const auto& packet = prelogin_packet();
    EXPECT_EQ(sql.received().at(0), std::string(packet.begin(), packet.end()));
    EXPECT_EQ(mongo.received().at(0),
              bytes({0x3A, 0, 0, 0, 0x42, 0x56, 0, 0, 0, 0, 0, 0, 0xD4, 0x07, 0, 0, 0, 0, 0, 0}) +
                  std::string("admin.$cmd\0", 11) + bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) +
                  bytes({0x13, 0, 0, 0, 0x10}) + std::string("isMaster\0", 9) + bytes({1, 0, 0, 0, 0}));
    EXPECT_EQ(pg.received().at(0), bytes({0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F}));
}

// A server that trickles its greeting cannot stretch the read past its limit: the probe gives up and
// the server finds the connection gone before it sent everything.
TEST_F(ProbeTest, TricklingServerIsCutOff) {
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> refused{false};
    RawServer server([&](int fd, RawServer& s) {
        std::string greeting = mysql_greeting("8.0.36", 4096);
        for (char c : greeting) {
            if (s.stopping()) return;
            if (!RawServer::send_all(fd, std::string_view(&c, 1))) {
                refused = true;
                return;
            }
            ++sent;
            std::this_thread::sleep_for(20ms);  // the trickle itself, not a wait for a result
        }
    });
    Probe p = probe(DbKind::MySql, server.port(), Via::Local);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.problem, "Something answers on port " + std::to_string(server.port()) +
                             ", but it is not MySQL / MariaDB (not its answer).");
    EXPECT_TRUE(eventually([&] { return refused.load(); }));
    EXPECT_LT(sent.load(), 4100u);
}

std::size_t open_fds() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

TEST_F(ProbeTest, LeavesNoDescriptorOpen) {
    std::size_t before = open_fds();
    {
        std::vector<Handler> peers = {RawServer::silent(), RawServer::close_at_once(),
                                      RawServer::speak_first("SSH-2.0-x\r\n"), RawServer::speak_first(mysql_greeting("8.0"))};
        for (auto& peer : peers) {
            RawServer server(peer);
            for (DbKind k : {DbKind::SqlServer, DbKind::MySql, DbKind::Postgres, DbKind::MongoDb, DbKind::Tcp})
                for (Via via : {Via::Local, Via::Tunnel}) (void)probe(k, server.port(), via);
        }
        unsigned short closed = free_port();
        (void)probe(DbKind::MySql, closed, Via::Local);
    }
    EXPECT_EQ(open_fds(), before);
}

// The check table, the correction of a wrong kind and the change callback, through the manager.
class CheckDatabaseTest : public ProbeTest {
protected:
    void SetUp() override {
        ProbeTest::SetUp();
        auto c = Core::create(runtime_, dir_ / "data", "frpc", [this] { ++changes_; });
        ASSERT_TRUE(c);
        core_.emplace(std::move(*c));
    }
    Connection add(const std::string& id, Kind kind) {
        Connection c{id, kind, "Acme", "PC", "elsewhere:1", now_utc()};
        EXPECT_TRUE(core_->store().add(c, "[common]\n", std::nullopt));
        return c;
    }
    Result<DbCheck> check(const std::string& id) {
        return runtime_.run_sync<Result<DbCheck>>([this, id] { return core_->check_database(id); });
    }
    Runtime runtime_{2, 4};
    TempDir dir_;
    std::optional<Core> core_;
    std::atomic<int> changes_{0};
};

TEST_F(CheckDatabaseTest, CorrectsTheKindAndAnnouncesOnlyChanges) {
    RawServer mysql(RawServer::speak_first(mysql_greeting("8.0.36")));
    add("aaaaaaaaaaaa", DatabaseKind{mysql.port(), DbKind::SqlServer});

    auto first = check("aaaaaaaaaaaa");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->probe.found, DbKind::MySql);
    EXPECT_EQ(first->probe.product, "MySQL 8.0.36");
    auto stored = core_->store().list();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).kind, Kind(DatabaseKind{mysql.port(), DbKind::MySql}));
    EXPECT_EQ(stored->at(0).server, "127.0.0.1:" + std::to_string(mysql.port()));
    EXPECT_EQ(changes_, 1);

    // Now asked as mysql, the answer no longer carries `found`: a changed result.
    auto second = check("aaaaaaaaaaaa");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->probe.found);
    EXPECT_EQ(changes_, 2);
    auto third = check("aaaaaaaaaaaa");
    ASSERT_TRUE(third);
    EXPECT_EQ(changes_, 2);
    EXPECT_GE(third->at, second->at);
    EXPECT_EQ(core_->shared().checks.get("aaaaaaaaaaaa"), third);

    RawServer sql(RawServer::answer_after(47, tds_reply(tds_version(15, 0, 2000))));
    add("bbbbbbbbbbbb", DatabaseKind{sql.port(), DbKind::MySql});
    auto fixed = check("bbbbbbbbbbbb");
    ASSERT_TRUE(fixed);
    stored = core_->store().list();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(1).server, "127.0.0.1," + std::to_string(sql.port()));
    EXPECT_EQ(stored->at(1).kind, Kind(DatabaseKind{sql.port(), DbKind::SqlServer}));
}

TEST_F(CheckDatabaseTest, RefusesUnknownAndShareIds) {
    add("cccccccccccc", ShareKind{"link-user"});
    auto none = check("nope");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Connection not found.");
    auto share = check("cccccccccccc");
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().message, "Only a client connection can be tested.");
    EXPECT_EQ(changes_, 0);
}

// With one task thread, checks held by a hung server leave the thread free for other tasks.
TEST_F(CheckDatabaseTest, HungServerNeverHoldsATaskThread) {
    Runtime one(1, 4);
    auto c = Core::create(one, dir_ / "one", "frpc", [] {});
    ASSERT_TRUE(c);
    RawServer hung(RawServer::silent());
    Connection conn{"dddddddddddd", DatabaseKind{hung.port(), DbKind::Postgres}, "Acme", "PC", "x", now_utc()};
    ASSERT_TRUE(c->store().add(conn, "", std::nullopt));

    std::atomic<int> order{0};
    std::atomic<int> check_done{0}, timer_done{0};
    std::vector<Task> checks;
    for (int i = 0; i < 3; ++i)
        checks.push_back(one.spawn([&, core = *c]() -> Awaitable<void> {
            std::string id = "dddddddddddd";
            auto r = co_await core.check_database(id);
            EXPECT_TRUE(r);
            if (r) EXPECT_EQ(r->probe.problem, "The relay connected, but the server's PostgreSQL did not answer (no answer). " + kRelayTail);
            check_done = ++order;
        }));
    Task timer = one.spawn([&]() -> Awaitable<void> {
        co_await sleep_for(20ms);
        timer_done = ++order;
    });
    timer.join_blocking();
    for (auto& t : checks) t.join_blocking();
    EXPECT_EQ(timer_done, 1);
    EXPECT_EQ(check_done, 4);
    one.shutdown();
}

}  // namespace dbcheck_test
}  // namespace zbc::test
