// Children on Linux: forked from the spawner's own thread with PR_SET_PDEATHSIG, so they are killed
// when that thread ends, and so when this program ends, even by SIGKILL; their end is awaited
// through a pidfd.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// What the child needs, made before the fork: after it, only async-signal-safe calls are allowed.
struct ChildPlan {
    const char* program;
    char* const* argv;
    int fds[3];  // become 0, 1, 2
    int report;  // gets errno when the program cannot be started
    pid_t parent;
    int max_fd;
};

[[noreturn]] void fail_child(int report) {
    int e = errno;
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan.report);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Move the three ends above 2 first, so no dup2 overwrites another's source.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) fail_child(plan.report);
    }
    for (int i = 0; i < 3; ++i)
        if (::dup2(moved[i], i) < 0) fail_child(plan.report);
    // Nothing but the three streams may reach the program: a stray pipe end of another tunnel would
    // keep that tunnel's stream from ever ending.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(plan.program, plan.argv, environ);
    fail_child(plan.report);
}

}  // namespace

class Reaper : public std::enable_shared_from_this<Reaper> {
public:
    Reaper() {
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_.get();
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
        rlimit rl{};
        max_fd_ = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1'048'576)
                      ? static_cast<int>(rl.rlim_cur)
                      : 65'536;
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

    // Kills a child nobody waits for any more and reaps it once it has ended.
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
        wait_for(pid, nullptr, 0);
    }

private:
    struct Job {
        Command cmd;
        std::function<void(Result<Spawned>)> done;
    };

    void poke() {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
        (void)ignored;
    }

    void watch(pid_t pid) {
        if (wait_for(pid, nullptr, WNOHANG) != 0) return;  // ended already (or not ours)
        int fd = pidfd_open(pid);
        if (fd < 0) {
            wait_for(pid, nullptr, 0);  // SIGKILLed: its end is near
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
        watched_.emplace(fd, pid);
    }

    void run() {
        std::array<epoll_event, 16> events{};
        while (true) {
            int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake_.get()) {
                    std::uint64_t v;
                    ssize_t ignored = ::read(fd, &v, sizeof v);
                    (void)ignored;
                    continue;
                }
                auto it = watched_.find(fd);
                if (it == watched_.end()) continue;
                if (wait_for(it->second, nullptr, WNOHANG) != 0) {
                    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    watched_.erase(it);
                }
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
        // Whatever is left was killed when adopted; wait for each end.
        for (auto& [fd, pid] : watched_) {
            wait_for(pid, nullptr, 0);
            ::close(fd);
        }
        watched_.clear();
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
        if (!null) return fail(os_error_text(errno));
        int out[2], err[2], report[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        UniqueFd out_r(out[0]), out_w(out[1]);
        if (::pipe2(err, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        UniqueFd err_r(err[0]), err_w(err[1]);
        if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        UniqueFd report_r(report[0]), report_w(report[1]);
        ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

        ChildPlan plan{program.c_str(), argv.data(), {null.get(), out_w.get(), err_w.get()}, report_w.get(),
                       ::getpid(), max_fd_};
        // No handler of this program may run in the child before it resets them.
        sigset_t all, old;
        ::sigfillset(&all);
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

        int child_error = 0;
        ssize_t n;
        do {
            n = ::read(report_r.get(), &child_error, sizeof child_error);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof child_error)) {
            wait_for(pid, nullptr, 0);
            return fail(os_error_text(child_error));
        }
        UniqueFd ended(pidfd_open(pid));
        if (!ended) {
            int e = errno;
            ::kill(pid, SIGKILL);
            wait_for(pid, nullptr, 0);
            return fail(os_error_text(e));
        }
        return Spawned{Child(pid, shared_from_this()), std::move(out_r), std::move(err_r), std::move(ended)};
    }

    UniqueFd wake_, epoll_;
    int max_fd_ = 65'536;
    std::thread thread_;
    std::mutex m_;
    std::deque<Job> jobs_;
    std::vector<pid_t> adopted_;
    bool stopping_ = false;
    bool running_ = true;
    std::map<int, pid_t> watched_;  // pidfd → pid, touched only on the thread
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
    int status = 0;
    pid_t r = wait_for(pid_, &status, WNOHANG);
    if (r == 0) return {false, std::nullopt};
    pid_ = -1;
    if (r < 0) return {true, std::nullopt};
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
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return {};
}

}  // namespace zbc
