// The local database probe against real PostgreSQL and MariaDB servers, in-process and as a one-shot
// process, and the check_database command of a running headless instance, beside the servers' own
// readiness tools, and `zelk-bridge-connect check ID` as a process beside the `pg_isready` binary
// (its goal: at most as long). Interleaved rounds; prints median and p99. Last, the exit of a shared PC while its
// check of a silent database port still waits, beside its exit with nothing to check.
//   bench_probe [--rounds N] [--json PATH]   (or ZBC_BENCH_ROUNDS)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/checks/dbcheck.hpp"
#include "support/db_servers.hpp"
#include "support/link_service.hpp"
#include "support/program_run.hpp"
#include "support/share_fixtures.hpp"

using namespace zbc;
using namespace zbc::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// End of input to exit for a shared PC, once with nothing to check and once while its check of a
// database port that accepts and never answers still waits: the exit never waits out those reads.
void exit_during_check(int rounds, zbc::bench::Rows& rows) {
    const std::string section = "end of input to exit, a shared PC";
    std::vector<double> quiet, checking;
    for (int r = 0; r < rounds; ++r) {
        for (bool check : {false, true}) {
            LinkService links;
            Listener db;
            Json extra = check ? Json{{"dbAccess", true}, {"dbPort", db.port()}, {"dbKind", "postgres"}} : Json::object();
            links.serve(Answer::json(200, link("v1", "out login to server success\nhang\n", extra)));
            TempDir home;
            fs::path data = data_in(home.path());
            const std::string id = "s10000000001";
            Json list = Json::array({{{"id", id},
                                      {"kind", {{"type", "share"}, {"user", "link-user"}}},
                                      {"customerName", "Bench"},
                                      {"pcName", "PC"},
                                      {"server", "relay"},
                                      {"createdAt", "2026-01-01T00:00:00Z"}}});
            write_file(data / "connections.json", list.dump(2));
            write_file(data / ("link-" + id + ".secret"), "s3cret");
            fs::permissions(data / ("link-" + id + ".secret"), fs::perms::owner_read | fs::perms::owner_write);
            Headless app({.env = {{"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()},
                                  {"BRIDGE_URL", links.origin()}},
                          .args = {},
                          .home = home.path(),
                          .program = std::nullopt});
            if (check) {
                pollfd p{db.fd(), POLLIN, 0};
                if (::poll(&p, 1, 20'000) != 1) continue;  // the check never came
            } else if (!zbc::test::eventually([&] { return app.state(id) == "connected"; })) {
                continue;
            }
            auto t = Clock::now();
            app.close_input();
            app.wait_exit();
            (check ? checking : quiet).push_back(ms_since(t));
        }
    }
    rows.samples(section, "its tunnel running, nothing being checked", "ms", quiet);
    rows.samples(section, "while it checks a database that accepts and never answers", "ms", checking,
                 "goal: the row above plus a few ms");
}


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
    // The command line finds the instance through HOME and the XDG folders: this process takes the
    // app's, so that both commands start the same way (no `env` in front of one of them).
    for (const auto& [k, v] : home_env(app.home())) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string cli_check = "`zelk-bridge-connect check ID` (a process, running instance)";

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
        {pg_section, cli_check, [&] { return zbc::test::run({ZBC_EXE, "check", "b100001"}, devnull) == 0; }, {}},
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
    rows.goal(pg_section, cli_check, "pg_isready", 1);
    exit_during_check(std::min(rounds, 10), rows);
    rows.finish("probe", argc, argv);
    return failures == 0 ? 0 : 1;
}
