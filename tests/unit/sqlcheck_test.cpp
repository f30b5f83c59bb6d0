/*
 * Checks the parts of the SQL Server and database diagnostics that need no network. A fixed
 * request and hand-made answers cover the prelogin exchange, whose version text then decides the
 * product name. The remaining tests pin default time limits, the JSON forms of instances, probes
 * and checks, and how socket errors are sorted into reasons.
 */
#include "core/checks/sqlcheck.hpp"

#include <gtest/gtest.h>

#include "core/checks/dbcheck.hpp"
#include "core/base/timings.hpp"

namespace zbc {
namespace sqlcheck_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Comparing whole vectors checks the length along with each byte, so an added or dropped byte
// fails too.
TEST(Prelogin, IsTheFixed47Bytes) {
    const Bytes want = {0x12, 0x01, 0x00, 0x2F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x06, 0x01, 0x00, 0x20,
                        0x00, 0x01, 0x02, 0x00, 0x21, 0x00, 0x01, 0x03, 0x00, 0x22, 0x00, 0x04, 0x04, 0x00, 0x26, 0x00,
                        0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto& p = prelogin_packet();
    EXPECT_EQ(Bytes(p.begin(), p.end()), want);
}

// version_of walks the option entries in the payload and returns nothing when none gives a usable
// version. An entry with a bad length or offset is passed over rather than ending the search, so a
// later good one still counts.
TEST(Prelogin, VersionOfAnswers) {
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<std::string> version;
    };
    // The last case sits on the boundary: the payload has 9 bytes and the offset is 5, so exactly
    // 4 bytes remain, which is just enough. One byte further would read past the end.
    const Case cases[] = {
        {"2019", {0x00, 0x00, 0x06, 0x00, 0x06, 0xFF, 0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00}, "15.0.2000"},
        {"2022 after another option",
         {0x01, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x06, 0xFF, 0x00, 0x10, 0x00, 0x10, 0x59, 0, 0},
         "16.0.4185"},
        {"length below 4 skipped", {0x00, 0x00, 0x06, 0x00, 0x03, 0xFF, 0x0F, 0x00, 0x07, 0xD0}, std::nullopt},
        {"offset past the payload skipped", {0x00, 0x00, 0x40, 0x00, 0x06, 0xFF, 0x0F, 0x00, 0x07, 0xD0}, std::nullopt},
        {"second VERSION used when the first is bad",
         {0x00, 0x00, 0x40, 0x00, 0x06, 0x00, 0x00, 0x0B, 0x00, 0x06, 0xFF, 0x0E, 0x00, 0x0F, 0xA0, 0, 0}, "14.0.4000"},
        {"only 0xFF", {0xFF, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {"shorter than 5", {0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {"runs off the end", {0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00}, std::nullopt},
        {"offset exactly at size-4", {0x00, 0x00, 0x05, 0x00, 0x04, 0x0B, 0x00, 0x0B, 0xB8}, "11.0.3000"},
    };
    for (const auto& c : cases) EXPECT_EQ(version_of(c.payload), c.version) << c.name;
}

// The name follows from the whole number before the first dot, so "16" alone is enough, and
// "100.0.1" must not match on its leading digits. Versions outside 11 to 17, and an empty text,
// fall back to the plain "SQL Server".
TEST(Prelogin, ProductNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"11.0.2100", "SQL Server 2012"}, {"12.0.2000", "SQL Server 2014"}, {"13.0.1601", "SQL Server 2016"},
        {"14.0.1000", "SQL Server 2017"}, {"15.0.2000", "SQL Server 2019"}, {"16.0.1000", "SQL Server 2022"},
        {"17.0.1", "SQL Server 2025"},    {"16", "SQL Server 2022"},        {"10.50.1600", "SQL Server"},
        {"9.0.1399", "SQL Server"},       {"100.0.1", "SQL Server"},        {"", "SQL Server"},
        {"18.0.1", "SQL Server"},
    };
    for (auto [version, name] : cases) EXPECT_EQ(product(version), name) << version;
}

// The instance is filled by position, so reordering the struct's fields changes this test's
// meaning as well as the JSON.
TEST(Instance, JsonKeysInOrder) {
    Instance i{"SQLEXPRESS", true, false, 1433, 49152};
    EXPECT_EQ(compact(instance_to_json(i)),
              R"({"name":"SQLEXPRESS","running":true,"tcpEnabled":false,"tcpPort":1433,"dynamicPort":49152})");
}

// Expects the refusal text, so it can pass only in builds for systems other than Windows.
TEST(SqlSetup, ThisPlatformAnswersWindowsOnly) {
    EXPECT_EQ(set_up_sql_server("SQLEXPRESS", 1433), "Setting up SQL Server from here works on Windows only.");
}

// Uses an untouched Timings, so a changed default has to be changed here too. Durations compare by
// value, whatever unit a field is stored in.
TEST(DiagnosticTimings, DefaultsArePinned) {
    Timings t;
    EXPECT_EQ(t.probeConnect, 3s);
    EXPECT_EQ(t.probeWrite, 4s);
    EXPECT_EQ(t.probeReadTunnel, 10s);
    EXPECT_EQ(t.probeReadLocal, 4s);
    EXPECT_EQ(t.probeRetryReadTunnel, 4s);
    EXPECT_EQ(t.probeRetryReadLocal, 2s);
    EXPECT_EQ(t.probeWhyRead, 3s);
    EXPECT_EQ(t.sqlSetupWait, 5s);
    EXPECT_EQ(t.apiConnect, 3s);
    EXPECT_EQ(t.apiWrite, 4s);
    EXPECT_EQ(t.apiRead, 5s);
    EXPECT_EQ(t.apiHttpsTotal, 6s);
    EXPECT_EQ(t.relayTotal, 30s);
}

// Kinds have two spellings: db_kind_name gives the wording for people, such as "MySQL / MariaDB",
// while the JSON carries a short lower-case one, such as "mysql".
TEST(DbRecords, JsonForms) {
    EXPECT_EQ(db_kind_name(DbKind::SqlServer), "SQL Server");
    EXPECT_EQ(db_kind_name(DbKind::MySql), "MySQL / MariaDB");
    EXPECT_EQ(db_kind_name(DbKind::Postgres), "PostgreSQL");
    EXPECT_EQ(db_kind_name(DbKind::MongoDb), "MongoDB");
    EXPECT_EQ(db_kind_name(DbKind::Tcp), "the program");
    Probe p{true, "MySQL 8.0.36", "8.0.36", std::nullopt, DbKind::MySql};
    EXPECT_EQ(compact(probe_to_json(p)),
              R"({"ok":true,"product":"MySQL 8.0.36","version":"8.0.36","problem":null,"found":"mysql"})");
    // 1767225600 seconds after the epoch is midnight UTC on 1 January 2026, the "at" value
    // expected below. The probe's own keys are not nested; they stand beside "at" and "rtt_ms",
    // and a missing round-trip time is written as null.
    DbCheck c{Probe{false, {}, {}, "x", {}}, TimePoint{} + std::chrono::seconds(1767225600), std::nullopt};
    EXPECT_EQ(compact(dbcheck_to_json(c)),
              R"({"ok":false,"product":null,"version":null,"problem":"x","found":null,"at":"2026-01-01T00:00:00Z",)"
              R"("rtt_ms":null})");
    // The round-trip time comes last, so readers of the older form find every key where it was.
    DbCheck answered{p, TimePoint{} + std::chrono::seconds(1767225600), 34};
    EXPECT_EQ(compact(dbcheck_to_json(answered)),
              R"({"ok":true,"product":"MySQL 8.0.36","version":"8.0.36","problem":null,"found":"mysql",)"
              R"("at":"2026-01-01T00:00:00Z","rtt_ms":34})");
    // On POSIX systems a socket read that hits its receive timeout reports "would block", so that
    // code has to mean the same as timed_out. Reset and aborted both mean that the other side
    // ended the connection.
    EXPECT_EQ(read_why(std::make_error_code(std::errc::timed_out)).kind, WhyKind::NoAnswer);
    EXPECT_EQ(read_why(std::make_error_code(std::errc::operation_would_block)).kind, WhyKind::NoAnswer);
    EXPECT_EQ(read_why(std::make_error_code(std::errc::connection_reset)).kind, WhyKind::HungUp);
    EXPECT_EQ(read_why(std::make_error_code(std::errc::connection_aborted)).kind, WhyKind::HungUp);
}

}  // namespace sqlcheck_test
}  // namespace zbc
