// The local database probe against real PostgreSQL and MariaDB servers, in-process and as a one-shot
// process, beside the servers' own readiness tools. Interleaved rounds; prints median, p99 and ratios.
//   bench_probe [--rounds N] [--json PATH]   (or ZBC_BENCH_ROUNDS)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/dbcheck.hpp"
#include "support/db_servers.hpp"

using namespace zbc;
using namespace zbc::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(const std::vector<double>& v, double q) { return zbc::bench::percentile(v, q); }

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

    struct Way {
        std::string name;
        std::function<bool()> run;
    };
    std::vector<Way> ways = {
        {"probe postgres (in-process)", [&] { return probe(DbKind::Postgres, pg.port(), Via::Local).ok; }},
        {"probe postgres (one-shot process)", [&] { return zbc::test::run({ZBC_PROBE_ONCE, "postgres", pg_port}, devnull) == 0; }},
        {"pg_isready", [&] { return zbc::test::run({pg_isready, "-q", "-h", "127.0.0.1", "-p", pg_port}, devnull) == 0; }},
        {"probe mysql (in-process)", [&] { return probe(DbKind::MySql, maria.port(), Via::Local).ok; }},
        {"probe mysql (one-shot process)", [&] { return zbc::test::run({ZBC_PROBE_ONCE, "mysql", maria_port}, devnull) == 0; }},
        {"mysqladmin ping",
         [&] {
             return zbc::test::run({"mysqladmin", "--no-defaults", "-h", "127.0.0.1", "-P", maria_port, "-u", "root",
                                    "ping"},
                                   devnull) == 0;
         }},
    };
    std::map<std::string, std::vector<double>> times;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (auto& w : ways) {
            auto t = Clock::now();
            if (!w.run()) ++failures;
            times[w.name].push_back(ms_since(t));
        }
    }
    std::printf("\n%d interleaved rounds (%d failed runs)\n\n", rounds, failures);
    std::printf("%-36s %10s %10s %14s\n", "", "median ms", "p99 ms", "median ratio");
    zbc::bench::Rows rows;
    auto row = [&](const std::string& section, const std::string& name, const std::string& base) {
        double med = percentile(times[name], 0.5);
        std::printf("%-36s %10.3f %10.3f %13.2fx\n", name.c_str(), med, percentile(times[name], 0.99),
                    med / percentile(times[base], 0.5));
        rows.samples(section, name, "ms", times[name]);
    };
    for (const char* n : {"probe postgres (in-process)", "probe postgres (one-shot process)", "pg_isready"})
        row("database probe, PostgreSQL", n, "probe postgres (in-process)");
    std::printf("\n");
    for (const char* n : {"probe mysql (in-process)", "probe mysql (one-shot process)", "mysqladmin ping"})
        row("database probe, MariaDB", n, "probe mysql (in-process)");
    std::printf("\n");
    rows.finish("probe", argc, argv);
    return failures == 0 ? 0 : 1;
}
