// The local database probe against real PostgreSQL and MariaDB servers, in-process and as a one-shot
// process, and the check_database command of a running headless instance, beside the servers' own
// readiness tools. Interleaved rounds; prints median and p99.
//   bench_probe [--rounds N] [--json PATH]   (or ZBC_BENCH_ROUNDS)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/checks/dbcheck.hpp"
#include "support/db_servers.hpp"

using namespace zbc;
using namespace zbc::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }


}  // namespace

int main(int argc, char** argv) {
    int rounds = std::max(1, zbc::bench::setting(argc, argv, "--rounds", "ZBC_BENCH_ROUNDS", 50));
    std::printf("starting PostgreSQL and MariaDB...\n");
    PostgreSql pg;
    MariaDb maria;
    const std::string pg_port = std::to_string(pg.port());
    const std::string maria_port = std::to_string(maria.port());
    const std::string pg_isready = PostgreSql::bin("pg_isready").string();
    const fs::path devnull = "/dev/null";

    // The command a user's "Test" button sends, to a running headless instance whose two stored
    // connections point at the servers (their tunnels are stand-ins that only wait).
    TempDir home;
    fs::path data = data_in(home.path());
    Json list = Json::array();
    for (auto [id, db, port] : {std::tuple{"b100001", "postgres", pg.port()}, std::tuple{"b100002", "mysql", maria.port()}}) {
        list.push_back({{"id", id},
                        {"kind", {{"type", "database"}, {"port", port}, {"db", db}}},
                        {"customerName", "Bench"},
                        {"pcName", "PC"},
                        {"server", "relay"},
                        {"createdAt", "2026-01-01T00:00:00Z"}});
        write_file(data / (std::string("frpc-") + id + ".toml"), "hang\n");
    }
    write_file(data / "connections.json", list.dump(2));
    Headless app({.env = {{"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()},
                          {"BRIDGE_URL", "http://127.0.0.1:" + std::to_string(free_port())}},
                  .args = {},
                  .home = home.path(),
                  .program = std::nullopt});
    auto checked = [&](const char* id) {
        Json a = app.call("check_database", {{"id", id}});
        return a.value("ok", false) && a["result"].value("ok", false);
    };

    const std::string pg_section = "database probe, PostgreSQL", maria_section = "database probe, MariaDB";
    struct Way {
        std::string section, name;
        std::function<bool()> run;
        std::vector<double> ms;
    };
    std::vector<Way> ways = {
        {pg_section, "probe, in-process", [&] { return probe(DbKind::Postgres, pg.port(), Via::Local).ok; }, {}},
        {pg_section, "check_database over the console (running instance)", [&] { return checked("b100001"); }, {}},
        {pg_section, "probe, one-shot process (zbc-probe-once)",
         [&] { return zbc::test::run({ZBC_PROBE_ONCE, "postgres", pg_port}, devnull) == 0; }, {}},
        {pg_section, "pg_isready",
         [&] { return zbc::test::run({pg_isready, "-q", "-h", "127.0.0.1", "-p", pg_port}, devnull) == 0; }, {}},
        {maria_section, "probe, in-process", [&] { return probe(DbKind::MySql, maria.port(), Via::Local).ok; }, {}},
        {maria_section, "check_database over the console (running instance)", [&] { return checked("b100002"); }, {}},
        {maria_section, "probe, one-shot process (zbc-probe-once)",
         [&] { return zbc::test::run({ZBC_PROBE_ONCE, "mysql", maria_port}, devnull) == 0; }, {}},
        {maria_section, "mysqladmin ping",
         [&] {
             return zbc::test::run({"mysqladmin", "--no-defaults", "-h", "127.0.0.1", "-P", maria_port, "-u", "root",
                                    "ping"},
                                   devnull) == 0;
         },
         {}},
    };
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (auto& w : ways) {
            auto t = Clock::now();
            if (!w.run()) {
                ++failures;
                continue;
            }
            w.ms.push_back(ms_since(t));
        }
    }
    std::printf("\n%d interleaved rounds (%d failed runs, left out)\n", rounds, failures);
    zbc::bench::Rows rows;
    for (const auto& w : ways) rows.samples(w.section, w.name, "ms", w.ms);
    rows.finish("probe", argc, argv);
    return failures == 0 ? 0 : 1;
}
