#pragma once
// What the benchmarks share: summaries of samples, the rows they write for bench/run's table, child
// processes with pipes and timestamped output lines, and the /proc figures (PSS, CPU, context switches).
// Figures are printed, never judged.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zbc::bench {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline long long mono_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

inline double ms_between(long long from_ns, long long to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

// Nearest-rank percentile (q in [0, 1]); with fewer than 100 samples p99 is the largest.
inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The rows one benchmark contributes to the table. A row is a distribution (median, p99) or one value;
// rows of a section are the things measured side by side in the same run.
class Rows {
public:
    void samples(const std::string& section, const std::string& subject, const std::string& unit,
                 const std::vector<double>& v, const std::string& note = "") {
        Json r{{"section", section}, {"subject", subject}, {"unit", unit}, {"n", v.size()}};
        if (!v.empty()) {
            r["median"] = percentile(v, 0.5);
            r["p99"] = percentile(v, 0.99);
            r["min"] = *std::min_element(v.begin(), v.end());
            r["max"] = *std::max_element(v.begin(), v.end());
        }
        if (!note.empty()) r["note"] = note;
        rows_.push_back(std::move(r));
    }
    void value(const std::string& section, const std::string& subject, const std::string& unit, double v,
               const std::string& note = "") {
        Json r{{"section", section}, {"subject", subject}, {"unit", unit}, {"n", 1}, {"value", v}};
        if (!note.empty()) r["note"] = note;
        rows_.push_back(std::move(r));
    }
    // Rows of another tool's report (hyperfine), taken as they are.
    void add(Json row) { rows_.push_back(std::move(row)); }

    // A goal row: the median of `subject` over the median of `reference` (both rows of `section`, added
    // before), beside the most it should be. Reported, never judged: no run fails on it.
    void goal(const std::string& section, const std::string& subject, const std::string& reference, double most) {
        auto median_of = [&](const std::string& who) -> std::optional<double> {
            for (const auto& r : rows_)
                if (r["section"] == section && r["subject"] == who && r.contains("median"))
                    return r["median"].get<double>();
            return std::nullopt;
        };
        auto a = median_of(subject), b = median_of(reference);
        Json r{{"section", goals_section}, {"subject", subject + " vs " + reference}, {"unit", "x"}, {"n", 1},
               {"goal", {{"most", most}, {"of", section}}}};
        if (a && b && *b > 0) {
            r["value"] = *a / *b;
            r["goal"]["met"] = *a / *b <= most;
        }
        rows_.push_back(std::move(r));
    }
    static constexpr const char* goals_section = "goals (median over the reference's median)";

    // Prints the rows and, with `--json PATH` among the arguments, writes them there.
    void finish(const std::string& bench, int argc, char** argv) const {
        for (const auto& r : rows_) {
            std::printf("  %-44s %-46s", r["section"].get<std::string>().c_str(), r["subject"].get<std::string>().c_str());
            if (r.contains("goal") && r.contains("value"))
                std::printf(" %12.3f x (goal at most %.2fx: %s)\n", r["value"].get<double>(),
                            r["goal"]["most"].get<double>(), r["goal"]["met"].get<bool>() ? "met" : "not met");
            else if (r.contains("value"))
                std::printf(" %12.3f %s\n", r["value"].get<double>(), r["unit"].get<std::string>().c_str());
            else if (r.contains("median"))
                std::printf(" median %10.3f  p99 %10.3f %s (n=%zu)\n", r["median"].get<double>(),
                            r["p99"].get<double>(), r["unit"].get<std::string>().c_str(), r["n"].get<std::size_t>());
            else
                std::printf(" no samples\n");
        }
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "--json") != 0) continue;
            std::ofstream out(argv[i + 1]);
            out << Json{{"bench", bench}, {"rows", rows_}}.dump(2) << '\n';
        }
    }

private:
    Json rows_ = Json::array();
};

// A setting: `--name VALUE` among the arguments, else the environment variable, else the default.
inline int setting(int argc, char** argv, const char* flag, const char* env, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return std::atoi(argv[i + 1]);
    if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return std::atoi(v);
    return fallback;
}

// The current environment with HOME and the XDG folders moved under `home`, and every variable of
// this program's own (BRIDGE_*, ZBC_*) and the proxies left out, plus `extra`.
inline std::vector<std::string> isolated_env(const fs::path& home, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        bool drop = false;
        for (const char* p : {"HOME=", "XDG_", "BRIDGE_", "ZBC_", "http_proxy=", "https_proxy=", "all_proxy=",
                              "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY="})
            drop = drop || kv.starts_with(p);
        std::string key = kv.substr(0, kv.find('='));
        if (!drop && !extra.contains(key)) env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    return env;
}

// A child with its standard input and output on pipes; each output line is kept with the time it was read.
class Proc {
public:
    Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        std::vector<std::string> a = argv, e = env;
        std::vector<char*> av, ev;
        for (auto& s : a) av.push_back(s.data());
        av.push_back(nullptr);
        for (auto& s : e) ev.push_back(s.data());
        ev.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        started_ns_ = mono_ns();
        int rc = ::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read(fd); });
    }
    // End of input is how the headless console is asked to stop (its tunnels first); a signal only
    // for one that does not.
    ~Proc() {
        close_input();
        for (int i = 0; i < 1000 && !reaped_; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped_) {
            ::kill(pid_, SIGTERM);
            wait_exit();
        }
        reader_.join();
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] long long started_ns() const { return started_ns_; }

    void send(const std::string& line) {
        std::string l = line + "\n";
        const char* p = l.data();
        std::size_t left = l.size();
        while (left > 0) {
            ssize_t n = ::write(in_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    int wait_exit() {
        if (!reaped_) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            reaped_ = true;
        }
        return status_;
    }

    // Waits for the first line read at index >= `from` that contains `needle`; gives its index and time.
    std::optional<std::pair<std::size_t, long long>> wait_line(const std::string& needle, std::size_t from,
                                                               std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        std::optional<std::pair<std::size_t, long long>> hit;
        cv_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].first.find(needle) != std::string::npos) {
                    hit = {i, lines_[i].second};
                    return true;
                }
            return closed_;
        });
        return hit;
    }
    [[nodiscard]] std::size_t line_count() const {
        std::lock_guard lock(m_);
        return lines_.size();
    }
    [[nodiscard]] std::string line(std::size_t i) const {
        std::lock_guard lock(m_);
        return i < lines_.size() ? lines_[i].first : std::string();
    }
    // Read times of the lines that begin with `prefix`.
    std::vector<long long> times_of(const std::string& prefix) const {
        std::lock_guard lock(m_);
        std::vector<long long> out;
        for (const auto& [text, t] : lines_)
            if (text.starts_with(prefix)) out.push_back(t);
        return out;
    }

private:
    void read(int fd) {
        std::string buf;
        char chunk[65536];
        while (true) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            long long now = mono_ns();
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            std::lock_guard lock(m_);
            while ((nl = buf.find('\n')) != std::string::npos) {
                lines_.emplace_back(buf.substr(0, nl), now);
                buf.erase(0, nl + 1);
            }
            cv_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    long long started_ns_ = 0;
    bool reaped_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, long long>> lines_;
    bool closed_ = false;
};

// Runs a command to its end with output to /dev/null; gives its exit status (or -1).
inline int run_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A "Key: number" field of a /proc file of `pid` (kB for memory fields), or -1.
inline long proc_field(pid_t pid, const char* key, const char* file = "status") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

inline long pss_kb(pid_t pid) { return std::max(0L, proc_field(pid, "Pss:", "smaps_rollup")); }

inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string root = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(root.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(slurp(root + "/" + e->d_name + "/children"));
        for (pid_t c; in >> c;) out.push_back(c);
    }
    ::closedir(d);
    return out;
}

// Entries of a folder such as /proc/PID/fd, leaving out "." and "..".
inline std::size_t count_entries(const std::string& folder) {
    std::size_t n = 0;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

inline std::string command_line(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

// Memory of a process tree in MB. PSS splits each shared page among every process on the machine that
// maps it, so it moves with whatever else runs (other programs on the same Qt libraries); private dirty
// memory (heap, stacks, written pages) is this tree's own whatever else runs. Private clean pages are
// left out of the second: a library page is private only while no other process maps it.
struct TreeMemory {
    double pss_mb = 0;
    double private_mb = 0;
    TreeMemory& operator+=(const TreeMemory& o) {
        pss_mb += o.pss_mb;
        private_mb += o.private_mb;
        return *this;
    }
};

inline TreeMemory process_memory(pid_t pid) {
    long priv = std::max(0L, proc_field(pid, "Private_Dirty:", "smaps_rollup"));
    return {static_cast<double>(pss_kb(pid)) / 1024.0, static_cast<double>(priv) / 1024.0};
}

// `root` and every process below it whose command line does not contain `leave_out` (the stand-in
// tunnels: a real tunnel program costs what it costs, whatever this program does).
inline TreeMemory tree_memory(pid_t root, const std::string& leave_out) {
    std::vector<pid_t> all{root};
    for (std::size_t i = 0; i < all.size(); ++i)
        for (pid_t c : children_of(all[i])) all.push_back(c);
    TreeMemory sum;
    for (pid_t p : all) {
        if (!leave_out.empty() && command_line(p).find(leave_out) != std::string::npos) continue;
        sum += process_memory(p);
    }
    return sum;
}

// The memory rows of one subject: PSS and private memory, each in its own section.
inline const char* const pss_section = "process-tree memory, PSS (tunnels left out)";
inline const char* const private_section = "process-tree memory, private dirty (tunnels left out)";

// CPU seconds of a process (every thread, from schedstat in nanoseconds where the kernel keeps it, else
// from stat in clock ticks) and the context switches of every thread: each voluntary switch is the
// thread going to sleep, so their count is the number of wake-ups.
struct Usage {
    double cpu_s = 0;
    bool cpu_in_ns = false;
    long voluntary = 0;
    long involuntary = 0;
    int threads = 0;
};

inline Usage usage(pid_t pid) {
    Usage u;
    std::string root = "/proc/" + std::to_string(pid);
    std::string all = slurp(root + "/stat");
    if (auto close = all.rfind(')'); close != std::string::npos) {
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) stime = std::atol(field.c_str());
        }
        u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    DIR* d = ::opendir((root + "/task").c_str());
    if (d == nullptr) return u;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++u.threads;
        std::string task = root + "/task/" + e->d_name;
        std::istringstream sched(slurp(task + "/schedstat"));
        if (long long ns = 0; sched >> ns) {
            if (!u.cpu_in_ns) u.cpu_s = 0;
            u.cpu_in_ns = true;
            u.cpu_s += static_cast<double>(ns) / 1e9;
        }
        std::ifstream in(task + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) u.voluntary += std::atol(line.c_str() + 24);
            if (line.starts_with("nonvoluntary_ctxt_switches:")) u.involuntary += std::atol(line.c_str() + 27);
        }
    }
    ::closedir(d);
    return u;
}

template <class Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p();
}

// A fresh folder under /tmp, removed with everything in it.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/zbc-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& p) const { return path_ / p; }

private:
    fs::path path_;
};

// A stored list of `count` database connections under `home`, each with a tunnel configuration file
// (the stand-in tunnel program reads it as its script).
inline fs::path seed_connections(const fs::path& home, std::size_t count, const std::string& script) {
    fs::path data = home / "data" / "com.zelk.bridge-connect";
    fs::create_directories(data);
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string id = "b" + std::to_string(100000 + i);
        list.push_back({{"id", id},
                        {"kind", {{"type", "database"}, {"port", 20000 + i}, {"db", "tcp"}}},
                        {"customerName", "Bench customer " + std::to_string(i)},
                        {"pcName", "PC " + std::to_string(i)},
                        {"server", "relay"},
                        {"createdAt", "2026-01-01T00:00:00Z"}});
        std::ofstream(data / ("frpc-" + id + ".toml")) << script;
    }
    std::ofstream(data / "connections.json") << list.dump(2);
    return data;
}

}  // namespace zbc::bench
