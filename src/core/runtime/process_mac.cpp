// Children on macOS: there is no parent-death signal, so the shared watchdog (process_posix.cpp) alone
// ends the children's groups, leaders and all, when this program ends. Ends are awaited through kqueues.
// The rest is in process_posix.cpp.
// Built only on macOS (the CMake file takes each platform's own files); not run on the Linux machines.
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/process_posix.hpp"

extern char** environ;

namespace zbc::posix {

namespace {

// One-shot EVFILT_PROC for the end of `pid`; false when it has ended already.
bool watch_exit(int kq, pid_t pid) {
    struct kevent ev {};
    EV_SET(&ev, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    return ::kevent(kq, &ev, 1, nullptr, 0, nullptr) == 0;
}

}  // namespace

bool cloexec_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

namespace {

// In the forked child: writes errno to `report` and ends. Async-signal-safe.
[[noreturn]] void fail_child(int report) {
    int e = errno;
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

// The forked child; only async-signal-safe calls. No parent-death signal here: the watchdog ends it.
[[noreturn]] void run_child(const ChildPlan& plan, int report) {
    if (::setpgid(0, 0) != 0) fail_child(report);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    // Unqualified: macOS makes the sigset calls macros.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) fail_child(report);
    }
    for (int i = 0; i < 3; ++i)
        if (::dup2(moved[i], i) < 0) fail_child(report);
    // No close_range here: every descriptor above 2 in turn.
    for (int fd = 3; fd < plan.max_fd; ++fd)
        if (fd != report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(plan.program, plan.argv, environ);
    fail_child(report);
}

}  // namespace

void close_all_but(int keep, int max_fd) {
    for (int fd = 0; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

struct Launcher::Os {};

Launcher::Launcher() = default;
Launcher::~Launcher() = default;

pid_t Launcher::launch(const ChildPlan& plan, int& exec_error) {
    int report[2];
    if (!cloexec_pipe(report)) return -1;
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan, report[1]);
    int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        errno = fork_error;
        return -1;
    }
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    exec_error = n == static_cast<ssize_t>(sizeof child_error) ? child_error : 0;
    return pid;
}

std::string signal_abbrev(int sig) {
    if (sig <= 0 || sig >= NSIG) return {};
    std::string name = sys_signame[sig];
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

struct ChildWatch::Os {
    UniqueFd kq;
    std::vector<pid_t> watched;  // touched only on the thread
};

ChildWatch::ChildWatch(int) : os_(std::make_unique<Os>()) {
    os_->kq = UniqueFd(::kqueue());
    struct kevent ev {};
    EV_SET(&ev, 1, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    ::kevent(os_->kq.get(), &ev, 1, nullptr, 0, nullptr);
}

ChildWatch::~ChildWatch() = default;

void ChildWatch::poke() {
    struct kevent ev {};
    EV_SET(&ev, 1, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    ::kevent(os_->kq.get(), &ev, 1, nullptr, 0, nullptr);
}

Result<UniqueFd> ChildWatch::ended_fd(pid_t pid) {
    UniqueFd ended(::kqueue());
    if (!ended) return fail(os_error_text(errno));
    if (watch_exit(ended.get(), pid)) return ended;
    // It ended before it could be watched: a pipe with a byte in it is readable for good.
    int done[2];
    if (!cloexec_pipe(done)) return fail(os_error_text(errno));
    char one = 1;
    ssize_t ignored = ::write(done[1], &one, 1);
    (void)ignored;
    ::close(done[1]);
    return UniqueFd(done[0]);
}

bool ChildWatch::watch(pid_t pid) {
    if (!watch_exit(os_->kq.get(), pid)) {  // ended already
        wait_for(pid, nullptr, 0);
        return true;
    }
    os_->watched.push_back(pid);
    return false;
}

std::vector<pid_t> ChildWatch::wait() {
    std::vector<pid_t> reaped;
    std::array<struct kevent, 16> events{};
    int n = ::kevent(os_->kq.get(), nullptr, 0, events.data(), static_cast<int>(events.size()), nullptr);
    for (int i = 0; i < n; ++i) {
        const auto& ev = events[static_cast<std::size_t>(i)];
        if (ev.filter != EVFILT_PROC) continue;
        auto pid = static_cast<pid_t>(ev.ident);
        wait_for(pid, nullptr, 0);
        std::erase(os_->watched, pid);
        reaped.push_back(pid);
    }
    return reaped;
}

std::vector<pid_t> ChildWatch::reap_all() {
    std::vector<pid_t> reaped = std::move(os_->watched);
    for (pid_t pid : reaped) wait_for(pid, nullptr, 0);
    os_->watched.clear();
    return reaped;
}

void ChildWatch::finish() {}

}  // namespace zbc::posix
