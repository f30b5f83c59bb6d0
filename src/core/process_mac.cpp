// Children on macOS: forked from the spawner's own thread. macOS has no parent-death signal, so a
// watchdog process holds the other end of a lifeline pipe and kills every child still listed once the
// pipe ends, which happens however this program ends. Ends are awaited through kqueues.
// Built only on macOS (the CMake file takes each platform's own files); not run on the Linux machines.
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <signal.h>
#include <sys/event.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process.hpp"
#include "store.hpp"

extern char** environ;

namespace zbc {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

pid_t wait_for(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

bool make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

struct ChildPlan {
    const char* program;
    char* const* argv;
    int fds[3];
    int report;
    int max_fd;
};

[[noreturn]] void fail_child(int report) {
    int e = errno;
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) fail_child(plan.report);
    }
    for (int i = 0; i < 3; ++i)
        if (::dup2(moved[i], i) < 0) fail_child(plan.report);
    for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(plan.program, plan.argv, environ);
    fail_child(plan.report);
}

// Reads "+pid\n" and "-pid\n" from the lifeline; when it ends, kills every pid still listed. Runs in a
// forked copy of this program, so it only makes async-signal-safe calls and allocates nothing.
[[noreturn]] void run_watchdog(int lifeline, int max_fd) {
    for (int fd = 0; fd < max_fd; ++fd)
        if (fd != lifeline) ::close(fd);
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
                if (sign == '+' && count < sizeof listed / sizeof listed[0]) {
                    listed[count++] = pid;
                } else if (sign == '-') {
                    for (std::size_t k = 0; k < count; ++k)
                        if (listed[k] == pid) listed[k] = listed[--count];
                }
                sign = 0;
            }
        }
    }
    for (std::size_t k = 0; k < count; ++k) ::kill(listed[k], SIGKILL);
    ::_exit(0);
}

int open_files_limit() {
    rlimit rl{};
    return (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1'048'576)
               ? static_cast<int>(rl.rlim_cur)
               : 65'536;
}

}  // namespace

class Reaper : public std::enable_shared_from_this<Reaper> {
public:
    Reaper() : max_fd_(open_files_limit()) {
        kq_ = UniqueFd(::kqueue());
        struct kevent ev {};
        EV_SET(&ev, 1, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
        ::kevent(kq_.get(), &ev, 1, nullptr, 0, nullptr);
        int line[2];
        if (make_pipe(line)) {
            pid_t pid = ::fork();
            if (pid == 0) run_watchdog(line[0], max_fd_);
            ::close(line[0]);
            lifeline_ = UniqueFd(line[1]);
            watchdog_ = pid;
        }
    }

    void begin() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    void end() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        poke();
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lock(line_lock_);
            lifeline_.reset();
        }
        if (watchdog_ > 0) wait_for(watchdog_, nullptr, 0);
    }

    void spawn(Command cmd, std::function<void(Result<Spawned>)> done) {
        {
            std::lock_guard lock(m_);
            if (!stopping_) {
                jobs_.push_back(Job{std::move(cmd), std::move(done)});
                poke();
                return;
            }
        }
        done(fail("the tunnel spawner has stopped"));
    }

    void adopt(pid_t pid) {
        ::kill(pid, SIGKILL);
        {
            std::lock_guard lock(m_);
            if (running_) {
                adopted_.push_back(pid);
                poke();
                return;
            }
        }
        forget(pid);
        wait_for(pid, nullptr, 0);
    }

    // Tells the watchdog; done before every reap, so it never kills a pid the system gave to another.
    void forget(pid_t pid) { tell('-', pid); }

private:
    struct Job {
        Command cmd;
        std::function<void(Result<Spawned>)> done;
    };

    void tell(char sign, pid_t pid) {
        std::string msg = fmt::format("{}{}\n", sign, pid);
        std::lock_guard lock(line_lock_);
        if (lifeline_) {
            ssize_t ignored = ::write(lifeline_.get(), msg.data(), msg.size());
            (void)ignored;
        }
    }

    void poke() {
        struct kevent ev {};
        EV_SET(&ev, 1, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
        ::kevent(kq_.get(), &ev, 1, nullptr, 0, nullptr);
    }

    void watch(pid_t pid) {
        struct kevent ev {};
        EV_SET(&ev, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
        if (::kevent(kq_.get(), &ev, 1, nullptr, 0, nullptr) != 0) {  // ended already
            forget(pid);
            wait_for(pid, nullptr, 0);
            return;
        }
        watched_.push_back(pid);
    }

    void run() {
        std::array<struct kevent, 16> events{};
        while (true) {
            int n = ::kevent(kq_.get(), nullptr, 0, events.data(), static_cast<int>(events.size()), nullptr);
            for (int i = 0; i < n; ++i) {
                const auto& ev = events[static_cast<std::size_t>(i)];
                if (ev.filter != EVFILT_PROC) continue;
                auto pid = static_cast<pid_t>(ev.ident);
                forget(pid);
                wait_for(pid, nullptr, 0);
                std::erase(watched_, pid);
            }
            std::deque<Job> jobs;
            std::vector<pid_t> adopted;
            bool stopping;
            {
                std::lock_guard lock(m_);
                jobs.swap(jobs_);
                adopted.swap(adopted_);
                stopping = stopping_;
                if (stopping) running_ = false;
            }
            for (auto& job : jobs) job.done(start(job.cmd));
            for (pid_t pid : adopted) watch(pid);
            if (stopping) break;
        }
        for (pid_t pid : watched_) {
            forget(pid);
            wait_for(pid, nullptr, 0);
        }
        watched_.clear();
    }

    Result<Spawned> start(const Command& cmd) {
        std::string program = cmd.program.string();
        std::vector<std::string> args;
        args.push_back(program);
        for (const auto& a : cmd.args) args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null) return fail(os_error_text(errno));
        int out[2], err[2], report[2];
        if (!make_pipe(out)) return fail(os_error_text(errno));
        UniqueFd out_r(out[0]), out_w(out[1]);
        if (!make_pipe(err)) return fail(os_error_text(errno));
        UniqueFd err_r(err[0]), err_w(err[1]);
        if (!make_pipe(report)) return fail(os_error_text(errno));
        UniqueFd report_r(report[0]), report_w(report[1]);
        ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

        ChildPlan plan{program.c_str(), argv.data(), {null.get(), out_w.get(), err_w.get()}, report_w.get(), max_fd_};
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t pid = ::fork();
        if (pid == 0) run_child(plan);
        int fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        null.reset();
        out_w.reset();
        err_w.reset();
        report_w.reset();
        if (pid < 0) return fail(os_error_text(fork_error));
        tell('+', pid);

        int child_error = 0;
        ssize_t n;
        do {
            n = ::read(report_r.get(), &child_error, sizeof child_error);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof child_error)) {
            forget(pid);
            wait_for(pid, nullptr, 0);
            return fail(os_error_text(child_error));
        }
        // Readable once the child has ended.
        UniqueFd ended(::kqueue());
        if (!ended) {
            int e = errno;
            ::kill(pid, SIGKILL);
            forget(pid);
            wait_for(pid, nullptr, 0);
            return fail(os_error_text(e));
        }
        struct kevent ev {};
        EV_SET(&ev, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
        if (::kevent(ended.get(), &ev, 1, nullptr, 0, nullptr) != 0) {
            // It ended before it could be watched: a pipe with a byte in it is readable for good.
            int done[2];
            if (!make_pipe(done)) return fail(os_error_text(errno));
            char one = 1;
            ssize_t ignored = ::write(done[1], &one, 1);
            (void)ignored;
            ::close(done[1]);
            ended = UniqueFd(done[0]);
        }
        return Spawned{Child(pid, shared_from_this()), std::move(out_r), std::move(err_r), std::move(ended)};
    }

    int max_fd_;
    UniqueFd kq_;
    std::mutex line_lock_;
    UniqueFd lifeline_;
    pid_t watchdog_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::deque<Job> jobs_;
    std::vector<pid_t> adopted_;
    bool stopping_ = false;
    bool running_ = true;
    std::vector<pid_t> watched_;
};

Child::~Child() {
    if (pid_ <= 0) return;
    if (reaper_) {
        reaper_->adopt(pid_);
    } else {
        ::kill(pid_, SIGKILL);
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

bool Child::kill() { return pid_ > 0 && ::kill(pid_, SIGKILL) == 0; }

Child::Reaped Child::try_reap() {
    if (pid_ <= 0) return {true, std::nullopt};
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return {false, std::nullopt};
    if (reaper_) reaper_->forget(pid_);
    int status = 0;
    pid_t got = wait_for(pid_, &status, 0);
    pid_ = -1;
    if (got < 0) return {true, std::nullopt};
    return {true, status};
}

Spawner::Spawner() : reaper_(std::make_shared<Reaper>()) { reaper_->begin(); }

Spawner::~Spawner() { reaper_->end(); }

void Spawner::spawn(Command cmd, std::function<void(Result<Spawned>)> done) {
    reaper_->spawn(std::move(cmd), std::move(done));
}

std::string exit_wording(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string text = fmt::format("signal: {}", sig);
        if (sig > 0 && sig < NSIG) {
            std::string name = sys_signame[sig];
            for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            text += fmt::format(" (SIG{})", name);
        }
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return {};
}

}  // namespace zbc
