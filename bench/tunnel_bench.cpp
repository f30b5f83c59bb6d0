// How fast a tunnel's line reaches the window, and what quiet tunnels cost the program.
//   tunnel-bench [lines] [quiet seconds]
// Runs the real program headless against the stand-in tunnel program. Prints numbers; never fails on them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures a separately running program from outside, through its output and its /proc entries.
// Each Program writes stored connections into a temporary home, spawns the executable there and
// lets a reader thread stamp event lines with the monotonic clock. latency() pairs those stamps
// with the send times in a .pulses file beside the configuration; footprint() keeps four programs
// alive together and compares their memory, and their CPU time and context switches across a
// sleep. Both poll the event count first and go on after a timeout.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// CLOCK_MONOTONIC is shared by the machine's processes, so a time taken here can be compared with
// one another process took from the same clock.
long long mono_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One headless run over its own folders, with `scripts` as its stored client connections.
class Program {
public:
    explicit Program(const std::vector<std::string>& scripts) {
        char tmpl[] = "/tmp/zbc-bench-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        data_ = home_ / "data" / "com.zelk.bridge-connect";
        fs::create_directories(data_);
        fs::create_directories(home_ / "run");
        Json list = Json::array();
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            // The id also names the configuration file: entry 2 is b100002, with port 20002 and
            // its script in frpc-b100002.toml.
            std::string id = "b" + std::to_string(100000 + i);
            list.push_back({{"id", id},
                            {"kind", {{"type", "database"}, {"port", 20000 + i}, {"db", "tcp"}}},
                            {"customerName", "Bench"},
                            {"pcName", "PC"},
                            {"server", "relay"},
                            {"createdAt", "2026-01-01T00:00:00Z"}});
            std::ofstream(data_ / ("frpc-" + id + ".toml")) << scripts[i];
            configs_.push_back(data_ / ("frpc-" + id + ".toml"));
        }
        std::ofstream(data_ / "connections.json") << list.dump(2);

        std::vector<std::string> env;
        // Inherited variables with these prefixes are dropped before the run's own are added, so
        // the caller's settings and folders do not leak into the measured program.
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            for (const char* drop : {"HOME=", "XDG_", "BRIDGE_", "ZBC_"})
                if (kv.starts_with(drop)) kv.clear();
            if (!kv.empty()) env.push_back(kv);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
        env.push_back(std::string("BRIDGE_CONNECT_FRPC=") + ZBC_STANDIN);
        std::vector<char*> envp;
        // These pointers lead into env's strings, so env must be complete by now: another
        // push_back could move them.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = ZBC_EXE, flag = "--headless";
        char* argv[] = {exe.data(), flag.data(), nullptr};
        int in[2], out[2];
        // Without close-on-exec, a later program in footprint() would inherit the writing end of
        // an earlier one's input, which would then never reach its end. The dup2 actions below
        // give the child 0 and 1 without that flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        // Starts once the members it uses exist. Had out[1] stayed open in this process, the
        // reader would never see end of file and the destructor's join would hang.
        reader_ = std::thread([this, fd = out[0]] { read(fd); });
    }
    // Relies on the program ending when its input does. The reader finishes once the output has no
    // writer left, and the folders go last, when nobody uses them.
    ~Program() {
        ::close(in_);
        int st;
        ::waitpid(pid_, &st, 0);
        reader_.join();
        fs::remove_all(home_);
    }

    pid_t pid() const { return pid_; }
    int events() const { return events_.load(); }
    std::vector<long long> event_times() {
        std::lock_guard lock(m_);
        return times_;
    }
    const fs::path& config(std::size_t i) const { return configs_[i]; }

private:
    void read(int fd) {
        std::string buf;
        char chunk[65536];
        while (true) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            // Taken once per read, before parsing, so lines completed by the same chunk share one
            // arrival time. An unfinished line stays in buf and gets the time of the chunk that
            // brings its newline.
            long long now = mono_ns();
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                if (buf.compare(0, 9, "{\"event\":") == 0) {
                    std::lock_guard lock(m_);
                    times_.push_back(now);
                    ++events_;
                }
                buf.erase(0, nl + 1);
            }
        }
        ::close(fd);
    }

    fs::path home_, data_;
    std::vector<fs::path> configs_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::vector<long long> times_;
    std::atomic<int> events_{0};
};

// Polls about every 10 ms and once more after the last sleep; false means the time ran out.
template <class Pred>
bool wait_until(Pred p, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p();
}

// Pass the key with its colon, so that "Pss:" does not match a longer name such as "Pss_Anon:". A
// missing file or key gives -1.
long status_kb(pid_t pid, const char* key, const char* file = "status") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

struct Usage {
    double cpu_s = 0;
    long switches = 0;
    int threads = 0;
};

Usage usage(pid_t pid) {
    Usage u;
    std::string root = "/proc/" + std::to_string(pid);
    std::ifstream stat(root + "/stat");
    std::string all;
    std::getline(stat, all);
    // The command name may itself hold spaces or parentheses, so counting starts after the last
    // ")", where the first word is field 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    // Ticks to seconds: at 100 ticks a second, 150 + 50 ticks give 2.0 s.
    u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The process's own status file counts the main thread's switches only, so each live thread's
    // file is added up.
    DIR* d = ::opendir((root + "/task").c_str());
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++u.threads;
        std::ifstream in(root + "/task/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                u.switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    ::closedir(d);
    return u;
}

void latency(int lines) {
    Program p({"sleep 500\npulse " + std::to_string(lines) + " 2\nhang\n"});
    fs::path pulses = p.config(0).string() + ".pulses";
    if (!wait_until([&] { return fs::exists(pulses) && p.events() >= lines + 1; }, 120)) {
        std::printf("latency: only %d events for %d lines\n", p.events(), lines);
    }
    std::vector<long long> sent;
    std::istringstream in(slurp(pulses));
    for (long long t; in >> t;) sent.push_back(t);
    auto got = p.event_times();
    std::vector<long long> after;
    // Events from before the first pulse belong to start-up and would shift the pairing by
    // position below.
    for (auto t : got)
        if (!sent.empty() && t >= sent.front()) after.push_back(t);
    std::size_t n = std::min(after.size(), sent.size());
    std::vector<double> ms;
    for (std::size_t i = 0; i < n; ++i) ms.push_back(static_cast<double>(after[i] - sent[i]) / 1e6);
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    // With 3000 samples the median is ms[1500] and p99 is ms[2970].
    std::printf("line to connections-changed over %zu state-changing lines: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                n, ms[n / 2], ms[std::min(n - 1, n * 99 / 100)], ms.back());
}

void footprint(int quiet_seconds) {
    // The program without tunnels must stay first: pss[0] is the baseline for the per-tunnel
    // figure.
    const std::vector<int> sizes{0, 1, 10, 100};
    std::vector<std::unique_ptr<Program>> programs;
    for (int n : sizes) programs.push_back(std::make_unique<Program>(
        std::vector<std::string>(static_cast<std::size_t>(n), "out start visitor success\nhang\n")));
    for (std::size_t i = 0; i < sizes.size(); ++i)
        wait_until([&] { return programs[i]->events() >= 2 * sizes[i]; }, 60);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<long> pss;
    // PSS splits each shared page among the processes mapping it, so all the programs must be up
    // before the first is read. 8000 KB with none and 9000 KB with ten would give 100 KB per
    // tunnel.
    for (auto& p : programs) pss.push_back(status_kb(p->pid(), "Pss:", "smaps_rollup"));
    std::vector<Usage> before;
    for (auto& p : programs) before.push_back(usage(p->pid()));
    std::printf("quiet for %d s ...\n", quiet_seconds);
    std::this_thread::sleep_for(std::chrono::seconds(quiet_seconds));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Usage after = usage(programs[i]->pid());
        long rss = status_kb(programs[i]->pid(), "VmRSS:");
        std::printf("%3d tunnels: PSS %ld KB, RSS %ld KB", sizes[i], pss[i], rss);
        if (sizes[i] > 0)
            std::printf(", %.1f KB per tunnel over none", static_cast<double>(pss[i] - pss[0]) / sizes[i]);
        std::printf("; quiet: CPU +%.2f s, context switches +%ld, threads %d -> %d\n", after.cpu_s - before[i].cpu_s,
                    after.switches - before[i].switches, before[i].threads, after.threads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int lines = argc > 1 ? std::atoi(argv[1]) : 3000;
    int quiet = argc > 2 ? std::atoi(argv[2]) : 60;
    // Its program has ended when this returns, so it adds no load to the footprint figures.
    latency(lines);
    footprint(quiet);
    return 0;
}
