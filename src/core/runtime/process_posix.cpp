// Children on Linux and macOS: started from the spawner's own thread with only the three streams
// inherited and default signal handling, each the leader of a process group of its own; a failed exec
// gives its errno. A watchdog process, made with the spawner, holds the other end of a lifeline pipe and
// kills every group still listed once the pipe ends, which happens however this program ends. How a
// child is made and how its end is noticed live in process_linux.cpp and process_mac.cpp.
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/runtime/process.hpp"
#include "core/runtime/process_posix.hpp"
#include "core/base/error.hpp"

namespace zbc {

using posix::wait_for;

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

pid_t posix::wait_for(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

namespace {

// Kills the process group led by `pid`, and the leader itself should it have left the group.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Reads "+pid\n" and "-pid\n" from the lifeline; when it ends, kills every group still listed. Runs in a
// forked copy of this program, so it only makes async-signal-safe calls and allocates nothing.
[[noreturn]] void run_watchdog(int lifeline, int max_fd) {
    posix::close_all_but(lifeline, max_fd);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(s, &ign, nullptr);
    static pid_t listed[8192];
    std::size_t count = 0;
    char buf[512];
    char sign = 0;
    long value = 0;
    while (true) {
        ssize_t n = ::read(lifeline, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '+' || c == '-') {
                sign = c;
                value = 0;
            } else if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
            } else if (c == '\n') {
                auto pid = static_cast<pid_t>(value);
                if (sign == '+' && pid > 0 && count < sizeof listed / sizeof listed[0]) {
                    listed[count++] = pid;
                } else if (sign == '-') {
                    for (std::size_t k = 0; k < count; ++k)
                        if (listed[k] == pid) listed[k] = listed[--count];
                }
                sign = 0;
            }
        }
    }
    // Groups only: a leader already reaped may have left its pid to another process.
    for (std::size_t k = 0; k < count; ++k) ::kill(-listed[k], SIGKILL);
    ::_exit(0);
}

// The write end of the lifeline. The watchdog is forked twice over, so it is nobody's child here and
// ends by itself once the pipe ends.
class Lifeline {
public:
    explicit Lifeline(int max_fd) {
        int line[2];
        if (!posix::cloexec_pipe(line)) return;
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t middle = ::fork();
        if (middle == 0) {
            if (::fork() == 0) run_watchdog(line[0], max_fd);
            ::_exit(0);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(line[0]);
        if (middle < 0) {
            ::close(line[1]);
            return;
        }
        wait_for(middle, nullptr, 0);
        fd_ = UniqueFd(line[1]);
    }

    // A group to end with this program: "+"; one killed and reaped: "-".
    void tell(char sign, pid_t pid) {
        std::string msg = fmt::format("{}{}\n", sign, pid);
        std::lock_guard lock(m_);
        if (fd_) {
            ssize_t ignored = ::write(fd_.get(), msg.data(), msg.size());
            (void)ignored;
        }
    }

    void close() {
        std::lock_guard lock(m_);
        fd_.reset();
    }

private:
    std::mutex m_;
    UniqueFd fd_;
};

// The highest descriptor number a child may have been given, for the platforms that go through them one by one.
int open_files_limit() {
    rlimit rl{};
    return (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1'048'576)
               ? static_cast<int>(rl.rlim_cur)
               : 65'536;
}

}  // namespace

class Reaper : public std::enable_shared_from_this<Reaper> {
public:
    explicit Reaper(std::optional<std::size_t> hold_after)
        : max_fd_((raise_open_files_limit(), open_files_limit())), hold_after_(hold_after), watch_(max_fd_),
          lifeline_(max_fd_) {}

    void begin() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    void end() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        watch_.poke();
        if (thread_.joinable()) thread_.join();
        watch_.finish();
        lifeline_.close();
    }

    void spawn(Command cmd, std::function<void(Result<Spawned>)> done, std::function<bool()> wanted) {
        {
            std::lock_guard lock(m_);
            if (!stopping_) {
                jobs_.push_back(Job{std::move(cmd), std::move(done), std::move(wanted)});
                watch_.poke();
                return;
            }
        }
        done(fail("the tunnel spawner has stopped"));
    }

    void recheck() { watch_.poke(); }

    // Kills a child nobody waits for any more, with its group, and reaps it once it has ended.
    void adopt(pid_t pid) {
        kill_group(pid);
        {
            std::lock_guard lock(m_);
            if (running_) {
                adopted_.push_back(pid);
                watch_.poke();
                return;
            }
        }
        wait_for(pid, nullptr, 0);
        reaped(pid);
    }

    // Reaps `pid` if it has ended, its group killed first while the ended leader still holds the id;
    // gives its pid, 0 while it runs, -1 on error. Never blocks.
    pid_t reap_if_ended(pid_t pid, int* status) {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid == 0) return 0;
        kill_group(pid);
        pid_t reaped_pid = wait_for(pid, status, 0);
        reaped(pid);
        return reaped_pid;
    }

    // Told only once the group is killed and its leader reaped, so the watchdog never kills an id
    // the system gave to another.
    void reaped(pid_t pid) { lifeline_.tell('-', pid); }

private:
    struct Job {
        Command cmd;
        std::function<void(Result<Spawned>)> done;
        std::function<bool()> wanted;
    };

    void run() {
        std::deque<Job> pending;  // taken from the queue, not yet started
        std::size_t started = 0;
        while (true) {
            std::vector<pid_t> ended = watch_.wait();
            std::vector<pid_t> adopted;
            bool stopping;
            {
                std::lock_guard lock(m_);
                for (auto& job : jobs_) pending.push_back(std::move(job));
                jobs_.clear();
                adopted.swap(adopted_);
                stopping = stopping_;
                if (stopping) running_ = false;
            }
            for (pid_t pid : ended) reaped(pid);
            // Each start is weighed just before it is made, so a stop drops every start still queued
            // however long the queue.
            std::deque<Job> held;
            while (!pending.empty()) {
                Job job = std::move(pending.front());
                pending.pop_front();
                if (stopping || (job.wanted && !job.wanted())) {
                    job.done(fail("the start was dropped"));
                } else if (hold_after_ && started >= *hold_after_) {
                    held.push_back(std::move(job));
                } else {
                    ++started;
                    job.done(start(job.cmd));
                }
            }
            pending.swap(held);
            for (pid_t pid : adopted)
                if (watch_.watch(pid)) reaped(pid);
            if (stopping) break;
        }
        // Whatever is left was killed when adopted; wait for each end.
        for (pid_t pid : watch_.reap_all()) reaped(pid);
    }

    Result<Spawned> start(const Command& cmd) {
        std::string program = cmd.program.string();
        std::vector<std::string> args;
        args.reserve(cmd.args.size() + 1);
        args.push_back(program);
        for (const auto& a : cmd.args) args.push_back(a);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null) return fail(spawn_error(errno));
        int out[2], err[2];
        if (!posix::cloexec_pipe(out)) return fail(spawn_error(errno));
        UniqueFd out_r(out[0]), out_w(out[1]);
        if (!posix::cloexec_pipe(err)) return fail(spawn_error(errno));
        UniqueFd err_r(err[0]), err_w(err[1]);
        ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

        posix::ChildPlan plan{program.c_str(), argv.data(), {null.get(), out_w.get(), err_w.get()}, ::getpid(), max_fd_};
        // No handler of this program may run in the child before it resets them.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        int child_error = 0;
        pid_t pid = launcher_.launch(plan, child_error);
        int launch_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        null.reset();
        out_w.reset();
        err_w.reset();
        if (pid < 0) return fail(spawn_error(launch_error));
        // Fails once the child has run exec, by when it made the group itself.
        ::setpgid(pid, pid);
        lifeline_.tell('+', pid);
        if (child_error != 0) {
            kill_group(pid);
            wait_for(pid, nullptr, 0);
            reaped(pid);
            return fail(spawn_error(child_error));
        }
        auto ended = watch_.ended_fd(pid);
        if (!ended) {
            kill_group(pid);
            wait_for(pid, nullptr, 0);
            reaped(pid);
            return fail(ended.error());
        }
        return Spawned{Child(pid, shared_from_this()), std::move(out_r), std::move(err_r), std::move(*ended)};
    }

    int max_fd_;
    std::optional<std::size_t> hold_after_;
    posix::Launcher launcher_;
    posix::ChildWatch watch_;
    Lifeline lifeline_;
    std::thread thread_;
    std::mutex m_;
    std::deque<Job> jobs_;
    std::vector<pid_t> adopted_;
    bool stopping_ = false;
    bool running_ = true;
};

Child::~Child() {
    if (pid_ <= 0) return;
    if (reaper_) {
        reaper_->adopt(pid_);
    } else {
        kill_group(pid_);
        wait_for(pid_, nullptr, 0);
    }
}

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), reaper_(std::move(o.reaper_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child gone(std::move(*this));
        pid_ = std::exchange(o.pid_, -1);
        reaper_ = std::move(o.reaper_);
    }
    return *this;
}

bool Child::kill() {
    if (pid_ <= 0) return false;
    bool group = ::kill(-pid_, SIGKILL) == 0;
    return ::kill(pid_, SIGKILL) == 0 || group;
}

Child::Reaped Child::try_reap() {
    if (pid_ <= 0) return {true, std::nullopt};
    int status = 0;
    pid_t r = reaper_ ? reaper_->reap_if_ended(pid_, &status) : wait_for(pid_, &status, WNOHANG);
    if (r == 0) return {false, std::nullopt};
    pid_ = -1;
    if (r < 0) return {true, std::nullopt};
    return {true, status};
}

Spawner::Spawner(std::optional<std::size_t> hold_after) : reaper_(std::make_shared<Reaper>(hold_after)) {
    reaper_->begin();
}

Spawner::~Spawner() { reaper_->end(); }

void Spawner::spawn(Command cmd, std::function<void(Result<Spawned>)> done, std::function<bool()> wanted) {
    reaper_->spawn(std::move(cmd), std::move(done), std::move(wanted));
}

void Spawner::recheck() { reaper_->recheck(); }

OpenFilesLimit raise_open_files_limit() {
    // Under the common soft limit of 1024 only about 250 tunnels could run, though the system allows far more.
    static const bool raised = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return false;
        rlimit up{rl.rlim_max, rl.rlim_max};
        return ::setrlimit(RLIMIT_NOFILE, &up) == 0;
    }();
    (void)raised;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
    return {static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(rl.rlim_max)};
}

namespace {
constexpr std::string_view no_descriptors_cause = "no file descriptor left";
}  // namespace

Error spawn_error(int err) {
    return Error{os_error_text(err), err == EMFILE || err == ENFILE ? std::string(no_descriptors_cause) : std::string()};
}

bool lacks_descriptors(const Error& e) { return e.cause == no_descriptors_cause; }

std::string exit_wording(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string abbrev = posix::signal_abbrev(sig);
        std::string text = !abbrev.empty() ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return {};
}

}  // namespace zbc
