// The probe against real MariaDB and PostgreSQL servers, locally and as through the tunnel.
#include <gtest/gtest.h>

#include "core/checks/dbcheck.hpp"
#include "support/db_servers.hpp"

namespace zbc::test {
namespace dbcheck_test {

using namespace std::chrono_literals;

// Starts one MariaDB and one PostgreSQL for the whole suite and probes their ports as each
// database kind, both as Via::Local and as Via::Tunnel. The expected result is mostly a complete
// Probe, compared directly or as JSON, so an extra or missing field fails too. The two ways differ
// on a wrong kind: locally it is a problem with advice, through the tunnel it is a success that
// reports the kind found. Tests that need a server with other options start their own beside the
// shared pair. The shortened timings must be set before the first probe and are put back at the
// end.
class RealServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Starts from the defaults, so timings not named here keep their usual values.
        Timings t;
        // Peers that wait for a client to speak first end at the read limit; keep it short.
        t.probeReadTunnel = 1500ms;
        t.probeReadLocal = 1000ms;
        t.probeRetryReadTunnel = 800ms;
        t.probeRetryReadLocal = 500ms;
        t.probeWhyRead = 500ms;
        set_timings(t);
        maria_ = new MariaDb();
        pg_ = new PostgreSql();
    }
    // The suite owns both servers through raw pointers, so they are deleted here. The default
    // timings go back in so that suites run later in the same program do not inherit the short
    // limits.
    static void TearDownTestSuite() {
        delete maria_;
        delete pg_;
        set_timings(Timings{});
    }
    // Static because GoogleTest builds a new fixture object for each test; the servers have to
    // outlast those objects.
    static MariaDb* maria_;
    static PostgreSql* pg_;
};
MariaDb* RealServers::maria_ = nullptr;
PostgreSql* RealServers::pg_ = nullptr;

const std::string kRelayTail =
    "On the server PC, Zelk Bridge Connect shows what to fix; the server may also be switched off.";

std::string p(unsigned short port) { return std::to_string(port); }

TEST_F(RealServers, MariaDbAsEveryKind) {
    const auto port = maria_->port();
    Probe mysql = probe(DbKind::MySql, port, Via::Local);
    ASSERT_TRUE(mysql.ok) << probe_to_json(mysql);
    ASSERT_TRUE(mysql.version);
    EXPECT_TRUE(mysql.version->starts_with("10.11.")) << *mysql.version;
    // The product is the name plus the version: a version of "10.11.6" must give "MariaDB
    // 10.11.6". The messages expected below are built from it.
    EXPECT_EQ(mysql.product, "MariaDB " + *mysql.version);
    EXPECT_EQ(probe(DbKind::MySql, port, Via::Tunnel), mysql);

    for (DbKind other : {DbKind::Postgres, DbKind::SqlServer, DbKind::MongoDb}) {
        std::string name(db_kind_name(other));
        Probe local = probe(other, port, Via::Local);
        EXPECT_EQ(probe_to_json(local),
                  probe_to_json(Probe{false, {}, {},
                                      "Port " + p(port) + " answers, but it is " + *mysql.product + ", not " + name +
                                          ". In Zelk Bridge, set this server's database to MySQL / MariaDB, or enter " +
                                          name + "'s own port.",
                                      DbKind::MySql}))
            << name;
        // Through the tunnel the same mismatch passes: ok is true, there is no problem text, and
        // the last field carries MySql so that the caller can correct the stored kind.
        Probe tunnel = probe(other, port, Via::Tunnel);
        EXPECT_EQ(probe_to_json(tunnel), probe_to_json(Probe{true, mysql.product, mysql.version, {}, DbKind::MySql}))
            << name;
    }
    // Asked as plain TCP, the probe reports just that something answers: product, version and
    // found kind stay empty.
    EXPECT_EQ(probe_to_json(probe(DbKind::Tcp, port, Via::Local)), probe_to_json(Probe{true, {}, {}, {}, {}}));
    EXPECT_EQ(probe_to_json(probe(DbKind::Tcp, port, Via::Tunnel)), probe_to_json(Probe{true, {}, {}, {}, {}}));
}

TEST_F(RealServers, PostgreSqlAsEveryKind) {
    const auto port = pg_->port();
    Probe pg = probe(DbKind::Postgres, port, Via::Local);
    // No version is expected: PostgreSQL's reply to the probe is a single byte, which has no room
    // for one.
    EXPECT_EQ(probe_to_json(pg), probe_to_json(Probe{true, "PostgreSQL", {}, {}, {}}));
    EXPECT_EQ(probe(DbKind::Postgres, port, Via::Tunnel), pg);
    for (DbKind other : {DbKind::MySql, DbKind::SqlServer, DbKind::MongoDb}) {
        std::string name(db_kind_name(other));
        EXPECT_EQ(probe_to_json(probe(other, port, Via::Local)),
                  probe_to_json(Probe{false, {}, {},
                                      "Port " + p(port) + " answers, but it is PostgreSQL, not " + name +
                                          ". In Zelk Bridge, set this server's database to PostgreSQL, or enter " +
                                          name + "'s own port.",
                                      DbKind::Postgres}))
            << name;
        EXPECT_EQ(probe_to_json(probe(other, port, Via::Tunnel)),
                  probe_to_json(Probe{true, "PostgreSQL", {}, {}, DbKind::Postgres}))
            << name;
    }
    EXPECT_TRUE(probe(DbKind::Tcp, port, Via::Local).ok);
    // PostgreSQL waits for the client, so through the tunnel a silent program is still there.
    EXPECT_TRUE(probe(DbKind::Tcp, port, Via::Tunnel).ok);
}

TEST_F(RealServers, PostgreSqlWithTlsAnswersS) {
    PostgreSql tls(PostgreSql::Options{.ssl = true});
    EXPECT_EQ(probe_to_json(probe(DbKind::Postgres, tls.port(), Via::Local)),
              probe_to_json(Probe{true, "PostgreSQL", {}, {}, {}}));
    // The answer is one byte, "S"; the probe never goes on to TLS.
    auto stream = connect(tls.port(), 2000ms);
    ASSERT_TRUE(stream);
    static constexpr std::uint8_t request[] = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
    // Both calls return something false on success, like an error code; the number of bytes read
    // comes back through got.
    ASSERT_FALSE(stream->write_all(request));
    // Larger than the one byte expected, so a longer answer would show up as got above 1.
    std::uint8_t byte[16];
    std::size_t got = 0;
    ASSERT_FALSE(stream->read_some(byte, got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte[0], 'S');
}

TEST_F(RealServers, MariaDbTurningLoopbackAway) {
    MariaDb refusing(MariaDb::Options{.refuse_loopback = true});
    const auto port = refusing.port();
    // Both ways fail here and both quote the server's own text, but only the local message names
    // the port.
    Probe local = probe(DbKind::MySql, port, Via::Local);
    EXPECT_FALSE(local.ok);
    const std::string text = "Host '127.0.0.1' is not allowed to connect to this MariaDB server";
    EXPECT_EQ(local.problem, "MySQL / MariaDB answers on port " + p(port) + ", but turns connections away: " + text);
    EXPECT_EQ(probe(DbKind::MySql, port, Via::Tunnel).problem,
              "The server's MySQL / MariaDB answered, but turned the connection away: " + text);
}

}  // namespace dbcheck_test
}  // namespace zbc::test
