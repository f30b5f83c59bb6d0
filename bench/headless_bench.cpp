// The headless program against the stand-in tunnel program, each figure beside its peer in the same run:
//   - time from a tunnel's output line to `connections-changed` on the console;
//   - idle CPU and wake-ups of a quiet instance with 10 connections (and with none), and its PSS;
//   - list_connections with 500 connections (console round trip, the `list --json` command line)
//     against `jq .` on the same connections file;
//   - start to the first console answer against starting a hello-world executable.
// headless-bench [--lines N] [--idle SECONDS] [--rounds N] [--json PATH]
// (or ZBC_BENCH_LINES, ZBC_BENCH_IDLE_SECONDS, ZBC_BENCH_ROUNDS). Prints figures; never fails on them.
#include "headless_instance.hpp"

using namespace zbc::bench;
using namespace std::chrono;

namespace {

// Every line flips the tunnel's state, so every event also costs a history entry; `door` can make the
// history's disk writes fail, leaving it in memory only, as the peer that shows what the disk costs.
void line_to_event(int lines, Rows& rows, const std::string& what, Json door = Json::object()) {
    const std::string section = "tunnel output line to connections-changed";
    Instance p(1, "sleep 300\npulse " + std::to_string(lines) + " 2\nhang\n", std::move(door));
    fs::path pulses = p.data / "frpc-b100000.toml.pulses";
    auto count_pulses = [&] {
        std::istringstream in(slurp(pulses));
        int n = 0;
        for (long long t; in >> t;) ++n;
        return n;
    };
    if (!wait_until([&] { return count_pulses() >= lines; }, seconds(60 + lines / 100)))
        std::fprintf(stderr, "headless-bench: the stand-in wrote only %d of %d lines\n", count_pulses(), lines);
    // The last line's event, or give up on it after a second.
    wait_until([&] { return p.proc->times_of("{\"event\":").size() >= static_cast<std::size_t>(lines); }, seconds(1));
    std::vector<long long> sent;
    std::istringstream in(slurp(pulses));
    for (long long t; in >> t;) sent.push_back(t);
    auto events = p.proc->times_of("{\"event\":");
    // Every line is one state change, so one event: lines and events are matched in order, each line
    // with the first event not yet taken that was read after it was written (no ceiling at the next line).
    std::vector<double> ms;
    int missed = 0;
    std::size_t e = 0;
    for (long long line : sent) {
        while (e < events.size() && events[e] < line) ++e;
        if (e < events.size()) ms.push_back(ms_between(line, events[e++]));
        else ++missed;
    }
    rows.samples(section, what, "ms", ms, missed > 0 ? std::to_string(missed) + " lines had no event left to match" : "");
}

void idle(int seconds_quiet, Rows& rows) {
    const std::string up = "out start visitor success\nhang\n";
    Instance none(0, up), ten(10, up);
    // Settled: every tunnel reported started (one event each at least), then a moment of quiet.
    wait_until([&] { return ten.proc->times_of("{\"event\":").size() >= 10; }, seconds(30));
    wait_until([&] { return none.call_ms("ready", "list_connections").has_value(); }, seconds(30));
    ten.call_ms("ready", "list_connections");
    Usage none_ready = usage(none.proc->pid()), ten_ready = usage(ten.proc->pid());
    // The window opens after the client watcher's first pass (20 s after start, then every 280 s), so
    // it shows the steady state of a program that runs for weeks; a window of 280 s or more holds a pass.
    std::this_thread::sleep_until(steady_clock::time_point(nanoseconds(ten.proc->started_ns())) + seconds(23));
    for (auto [who, pid] : {std::pair{"headless, no connections", none.proc->pid()},
                            std::pair{"headless, 10 connections", ten.proc->pid()}}) {
        TreeMemory m = tree_memory(pid, ZBC_STANDIN);
        rows.value(pss_section, who, "MB", m.pss_mb);
        rows.value(private_section, who, "MB", m.private_mb);
    }

    // perf, where the kernel lets it count, as a second opinion on the same window.
    Scratch perf_out;
    fs::path perf_csv = perf_out / "perf.csv";
    std::thread perf([&] {
        run_quiet({"perf", "stat", "-x,", "-o", perf_csv.string(), "-e", "context-switches,task-clock", "-p",
                   std::to_string(ten.proc->pid()), "--", "sleep", std::to_string(seconds_quiet)},
                  ten.env);
    });
    Usage a0 = usage(none.proc->pid()), b0 = usage(ten.proc->pid());
    long long t0 = mono_ns();
    // What the first pass cost, so the quiet figures below are seen to be able to count something.
    const std::string pass = "ready to 23 s after start (the watcher's first pass)";
    for (auto [who, u0, u1] : {std::tuple{"headless, no connections", &none_ready, &a0},
                               std::tuple{"headless, 10 connections", &ten_ready, &b0}}) {
        rows.value(pass + ", wake-ups", who, "count", static_cast<double>(u1->voluntary - u0->voluntary));
        rows.value(pass + ", CPU", who, "ms", 1000.0 * (u1->cpu_s - u0->cpu_s));
    }
    std::fprintf(stderr, "headless-bench: quiet for %d s ...\n", seconds_quiet);
    std::this_thread::sleep_for(seconds(seconds_quiet));
    double minutes = ms_between(t0, mono_ns()) / 60000.0;
    Usage a1 = usage(none.proc->pid()), b1 = usage(ten.proc->pid());
    perf.join();
    const std::string cpu = "idle CPU over " + std::to_string(seconds_quiet) + " s (% of one core)";
    const std::string wake = "idle wake-ups per minute over " + std::to_string(seconds_quiet) + " s (every thread)";
    auto put = [&](const std::string& who, const Usage& u0, const Usage& u1) {
        rows.value(cpu, who, "%", 100.0 * (u1.cpu_s - u0.cpu_s) / (minutes * 60.0),
                   u1.cpu_in_ns ? "from schedstat (ns)"
                                : "counted in ticks of 1/" + std::to_string(::sysconf(_SC_CLK_TCK)) + " s");
        rows.value(wake, who, "/min", static_cast<double>(u1.voluntary - u0.voluntary) / minutes,
                   std::to_string(u1.threads) + " threads; involuntary switches " +
                       std::to_string(u1.involuntary - u0.involuntary));
    };
    put("headless, no connections", a0, a1);
    put("headless, 10 connections", b0, b1);
    // perf's CSV: value,unit,event,...; "<not counted>" is an event that never ran, so none.
    std::istringstream csv(slurp(perf_csv));
    for (std::string line; std::getline(csv, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        if (f.size() < 3) continue;
        double v = f[0].starts_with("<not") ? 0 : std::atof(f[0].c_str());
        if (f[2] == "context-switches")
            rows.value(wake, "headless, 10 connections (perf context-switches)", "/min", v / minutes);
        if (f[2] == "task-clock")
            rows.value(cpu, "headless, 10 connections (perf task-clock)", "%", 100.0 * v / 1000.0 / (minutes * 60.0));
    }
}

// Runs hyperfine (when installed) on `commands` and adds its figures as rows of `section`.
void hyperfine(const std::string& section, const std::vector<std::pair<std::string, std::string>>& commands,
               const std::vector<std::string>& env, int runs, Rows& rows) {
    if (run_quiet({"hyperfine", "--version"}, env) != 0) return;
    Scratch out;
    std::vector<std::string> argv{"hyperfine", "-N", "--warmup", "3", "--runs", std::to_string(runs), "--export-json",
                                  (out / "h.json").string()};
    for (const auto& c : commands) argv.push_back(c.second);
    if (run_quiet(argv, env) != 0) return;
    Json report = Json::parse(slurp(out / "h.json"), nullptr, false);
    if (!report.is_object() || !report.contains("results")) return;
    std::size_t i = 0;
    for (const auto& r : report["results"]) {
        std::vector<double> ms;
        for (double s : r["times"]) ms.push_back(s * 1000.0);
        rows.samples(section, commands[i++].first + " (hyperfine)", "ms", ms);
    }
}

void list_500(int rounds, Rows& rows) {
    const std::string section = "list_connections, 500 connections";
    Instance p(500, "hang\n");
    if (!p.call_ms("ready", "list_connections", seconds(60))) {
        std::fprintf(stderr, "headless-bench: no answer to list_connections with 500 connections\n");
        return;
    }
    // Starting 500 tunnels keeps the program busy for seconds; the figures are of a settled instance.
    auto started = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(p.data)) n += e.path().string().ends_with(".run1.json");
        return n;
    };
    if (wait_until([&] { return started() >= 500; }, seconds(120)))
        rows.value("500 stored connections: start to every tunnel running", "headless, stand-in tunnels", "ms",
                   ms_between(p.proc->started_ns(), mono_ns()), "polled every 10 ms");
    else
        std::fprintf(stderr, "headless-bench: only %zu of 500 tunnels started\n", started());
    std::this_thread::sleep_for(seconds(1));
    std::vector<double> console, cli, jq;
    fs::path file = p.data / "connections.json";
    for (int r = 0; r < rounds; ++r) {
        if (auto ms = p.call_ms("l" + std::to_string(r), "list_connections")) console.push_back(*ms);
        long long t = mono_ns();
        if (run_quiet({ZBC_EXE, "list", "--json"}, p.env) == 0) cli.push_back(ms_between(t, mono_ns()));
        t = mono_ns();
        if (run_quiet({"jq", ".", file.string()}, p.env) == 0) jq.push_back(ms_between(t, mono_ns()));
    }
    rows.samples(section, "console request to answer (running instance)", "ms", console);
    rows.samples(section, "`zelk-bridge-connect list --json` (a process)", "ms", cli);
    rows.samples(section, "`jq . connections.json` (a process)", "ms", jq);
    hyperfine(section,
              {{"`zelk-bridge-connect list --json`", std::string(ZBC_EXE) + " list --json"},
               {"`jq . connections.json`", "jq . " + file.string()}},
              p.env, rounds, rows);
    rows.goal(section, "`zelk-bridge-connect list --json` (a process)", "`jq . connections.json` (a process)", 0.3);
}

void start_to_answer(int rounds, Rows& rows) {
    const std::string section = "start to first answer";
    std::vector<double> program, version, hello;
    for (int r = 0; r < rounds; ++r) {
        // The executable's own load (its libraries, Qt among them) with no start-up behind it.
        long long t = mono_ns();
        if (run_quiet({ZBC_EXE, "--version"}, {}) == 0) version.push_back(ms_between(t, mono_ns()));
        {
            Scratch home;
            auto env = isolated_env(home.path(), program_env(closed_port()));
            Proc p({ZBC_EXE, "--headless"}, env);
            p.send(R"({"id":1,"command":"list_connections","args":{}})");
            if (auto hit = p.wait_line("\"id\":1", 0, seconds(30))) program.push_back(ms_between(p.started_ns(), hit->second));
            p.close_input();
            p.wait_exit();
        }
        {
            Proc h({ZBC_HELLO}, {});
            if (auto hit = h.wait_line("hello", 0, seconds(10))) hello.push_back(ms_between(h.started_ns(), hit->second));
            h.wait_exit();
        }
    }
    rows.samples(section, "`zelk-bridge-connect --headless`, list_connections", "ms", program);
    rows.samples(section, "`zelk-bridge-connect --version` to its exit", "ms", version);
    rows.samples(section, "hello-world executable (C++, same compiler)", "ms", hello);
    rows.goal(section, "`zelk-bridge-connect --headless`, list_connections", "hello-world executable (C++, same compiler)",
              5);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int lines = setting(argc, argv, "--lines", "ZBC_BENCH_LINES", 2000);
    int quiet = setting(argc, argv, "--idle", "ZBC_BENCH_IDLE_SECONDS", 30);
    int rounds = setting(argc, argv, "--rounds", "ZBC_BENCH_ROUNDS", 30);
    Rows rows;
    line_to_event(lines, rows, "headless console, a line every 2 ms, each a state change in the history (on disk)");
    line_to_event(lines, rows, "the same, the history's disk writes failing (memory only)",
                  Json{{"fault", {{"historyNoSpace", 1'000'000}}}});
    list_500(rounds, rows);
    start_to_answer(rounds, rows);
    idle(quiet, rows);
    rows.finish("headless", argc, argv);
    return 0;
}
