// The headless program with many stored connections and the stand-in tunnel program:
//   - for 10, 100, 500, 2000 and 5000 connections: start to every connection shown connected (and per
//     tunnel), list_connections once settled, the program's memory (tunnels left out), its descriptors
//     and threads;
//   - a stop 200 ms into starting 2000 connections (end of input): the time to the exit and how many
//     tunnel programs began after the stop.
// scale-bench [--counts 10,100,500,2000,5000] [--rounds N] [--json PATH] (or ZBC_BENCH_ROUNDS). Prints
// figures; never fails on them.
#include <limits>
#include <sys/resource.h>

#include "headless_instance.hpp"

using namespace zbc::bench;
using namespace std::chrono;

namespace {

const std::string up = "out start visitor success\nhang\n";

// How many connections the answer to list_connections shows connected.
std::size_t connected_in(const std::string& answer) {
    const std::string needle = R"("state":"connected")";
    std::size_t n = 0;
    for (std::size_t at = answer.find(needle); at != std::string::npos; at = answer.find(needle, at + 1)) ++n;
    return n;
}

// How many tunnels fit under the hard limit of open files this run gives the program: four each, and
// room for what the program itself holds.
std::size_t tunnels_that_fit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return rl.rlim_max > 100 ? static_cast<std::size_t>(rl.rlim_max - 100) / 4 : 0;
}

void one_scale(std::size_t stored, int rounds, Rows& rows) {
    // A machine whose hard limit is too low for every tunnel: the figures are of those that can run.
    const std::size_t count = std::min(stored, tunnels_that_fit());
    std::string who = std::to_string(stored) + " connections";
    if (count < stored) who += " (" + std::to_string(count) + " running: the hard limit of open files)";
    Instance p(stored, up);
    // Every change of a tunnel is an event; the last one before the answer that shows every connection
    // connected is when the last of them got there.
    std::optional<long long> settled;
    long long give_up = mono_ns() + 120'000'000'000LL;
    for (int i = 0; mono_ns() < give_up; ++i) {
        auto answer = p.call_line("poll" + std::to_string(i), "list_connections", seconds(60));
        if (answer && connected_in(answer->first) >= count) {
            auto events = p.proc->times_of("{\"event\":");
            settled = events.empty() ? answer->second : events.back();
            break;
        }
        std::this_thread::sleep_for(milliseconds(count >= 2000 ? 200 : 20));
    }
    if (!settled) {
        std::fprintf(stderr, "scale-bench: %zu connections never showed connected\n", count);
        return;
    }
    double to_all = ms_between(p.proc->started_ns(), *settled);
    rows.value("start to every connection connected", who, "ms", to_all);
    rows.value("start to every connection connected, per tunnel", who, "ms", to_all / static_cast<double>(count));
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<double> list;
    for (int r = 0; r < rounds; ++r)
        if (auto ms = p.call_ms("l" + std::to_string(r), "list_connections")) list.push_back(*ms);
    rows.samples("list_connections once settled (console round trip)", who, "ms", list);
    TreeMemory m = tree_memory(p.proc->pid(), ZBC_STANDIN);
    rows.value("memory once settled, PSS (tunnels left out)", who, "MB", m.pss_mb);
    rows.value("memory once settled, private dirty (tunnels left out)", who, "MB", m.private_mb);
    rows.value("descriptors once settled", who, "count",
               static_cast<double>(count_entries("/proc/" + std::to_string(p.proc->pid()) + "/fd")));
    rows.value("threads once settled", who, "count", static_cast<double>(usage(p.proc->pid()).threads));
}

// End of input 200 ms after the start of a program that starts `count` tunnels.
void stop_during_start(std::size_t count, Rows& rows) {
    const std::string section = "end of input 200 ms into starting " + std::to_string(count) + " connections";
    Instance p(count, up);
    std::this_thread::sleep_until(steady_clock::time_point(nanoseconds(p.proc->started_ns())) + milliseconds(200));
    long long stop = mono_ns();
    p.proc->close_input();
    p.proc->wait_exit();
    long long exited = mono_ns();
    std::size_t before = 0, after = 0;
    for (const auto& e : fs::directory_iterator(p.data)) {
        if (!e.path().string().ends_with(".run1.json")) continue;
        Json r = Json::parse(slurp(e.path()), nullptr, false);
        if (!r.is_object() || !r.contains("startedNs")) continue;
        (r["startedNs"].get<long long>() > stop ? after : before)++;
    }
    rows.value(section, "end of input to the exit", "ms", ms_between(stop, exited));
    rows.value(section, "tunnel programs begun before the stop", "count", static_cast<double>(before));
    rows.value(section, "tunnel programs begun after the stop", "count", static_cast<double>(after),
               "one already being started when the stop came may begin just after it");
}

std::vector<std::size_t> counts_of(int argc, char** argv) {
    std::string text = "10,100,500,2000,5000";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--counts") == 0) text = argv[i + 1];
    std::vector<std::size_t> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(static_cast<std::size_t>(std::stoul(part)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int rounds = setting(argc, argv, "--rounds", "ZBC_BENCH_ROUNDS", 30);
    auto counts = counts_of(argc, argv);
    // The program raises its soft limit of open files to the hard one; each tunnel takes four. A hard
    // limit below what the largest count needs is raised here where the system lets this run do so, as
    // a desktop's usual one (524288) would be; where it does not, the rows say how many ran.
    std::size_t largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t wanted = static_cast<rlim_t>(largest * 4 + 1024);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < wanted) {
        rlimit more{rl.rlim_cur, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &more) != 0)
            std::fprintf(stderr, "scale-bench: the hard limit of open files is %llu; %zu tunnels need about %llu\n",
                         static_cast<unsigned long long>(rl.rlim_max), largest, static_cast<unsigned long long>(wanted));
    }
    Rows rows;
    for (std::size_t n : counts) one_scale(n, rounds, rows);
    stop_during_start(2000, rows);
    rows.finish("scale", argc, argv);
    return 0;
}
