// The headless program at its steady state, each figure beside its reference and its goal:
//   - list_connections with 500 connections once every one has its check (the client watcher's first
//     pass is over), through the console, beside `jq .` on the same connections file;
//   - start to the first console answer with 0 and with 2000 stored connections, beside a hello-world
//     executable.
// steady-bench [--rounds N] [--json PATH] (or ZBC_BENCH_ROUNDS). Prints figures; never fails on them.
#include "headless_instance.hpp"

using namespace zbc::bench;
using namespace std::chrono;

namespace {

const std::string up = "out start visitor success\nhang\n";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void steady_list(int rounds, Rows& rows) {
    const std::string section = "list_connections, 500 connections, every check filled";
    // The watcher's first pass comes 20 s after start; brought forward to 1 s, the state after it is the same.
    Instance p(500, up, Json{{"timings", {{"watcherFirst", 1000}}}});
    bool filled = false;
    long long give_up = mono_ns() + 120'000'000'000LL;
    for (int i = 0; !filled && mono_ns() < give_up; ++i) {
        auto answer = p.call_line("fill" + std::to_string(i), "list_connections", seconds(60));
        filled = answer && count_of(answer->first, "\"check\":{") >= 500;
        if (!filled) std::this_thread::sleep_for(milliseconds(200));
    }
    if (!filled) {
        std::fprintf(stderr, "steady-bench: the checks of 500 connections never all filled\n");
        return;
    }
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<double> console, jq;
    fs::path file = p.data / "connections.json";
    for (int r = 0; r < rounds; ++r) {
        long long t = mono_ns();
        if (run_quiet({"jq", ".", file.string()}, p.env) == 0) jq.push_back(ms_between(t, mono_ns()));
        if (auto ms = p.call_ms("l" + std::to_string(r), "list_connections")) console.push_back(*ms);
    }
    const std::string reference = "`jq . connections.json` (a process)";
    const std::string subject = "console request to answer (running instance)";
    rows.samples(section, reference, "ms", jq);
    rows.samples(section, subject, "ms", console);
    rows.goal(section, subject, reference, 0.1);
}

void start_to_answer(std::size_t stored, int rounds, std::vector<double>& out) {
    for (int r = 0; r < rounds; ++r) {
        Scratch home;
        if (stored > 0) seed_connections(home.path(), stored, up);
        auto env = isolated_env(home.path(), program_env(closed_port()));
        Proc p({ZBC_EXE, "--headless"}, env);
        p.send(R"({"id":1,"command":"list_connections","args":{}})");
        if (auto hit = p.wait_line("\"id\":1", 0, seconds(60))) out.push_back(ms_between(p.started_ns(), hit->second));
        p.close_input();
        p.wait_exit();
    }
}

void starts(int rounds, Rows& rows) {
    const std::string section = "start to first answer (list_connections), stored connections";
    std::vector<double> hello, none, many;
    for (int r = 0; r < rounds; ++r) {
        Proc h({ZBC_HELLO}, {});
        if (auto hit = h.wait_line("hello", 0, seconds(10))) hello.push_back(ms_between(h.started_ns(), hit->second));
        h.wait_exit();
    }
    start_to_answer(0, rounds, none);
    // 2000 tunnels to start and stop each round: fewer rounds, the figure is still a distribution.
    start_to_answer(2000, std::max(3, rounds / 5), many);
    const std::string reference = "hello-world executable (C++, same compiler)";
    rows.samples(section, reference, "ms", hello);
    rows.samples(section, "`--headless`, 0 stored", "ms", none);
    rows.samples(section, "`--headless`, 2000 stored", "ms", many);
    // The goal is the empty start's; 2000 stored has none of its own (its ratio is in the table).
    rows.goal(section, "`--headless`, 0 stored", reference, 5);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int rounds = setting(argc, argv, "--rounds", "ZBC_BENCH_ROUNDS", 30);
    Rows rows;
    steady_list(rounds, rows);
    starts(rounds, rows);
    rows.finish("steady", argc, argv);
    return 0;
}
