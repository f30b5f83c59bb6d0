// Children on macOS: there is no parent-death signal, so a watchdog process holds the other end of a
// lifeline pipe and kills every child still listed once the pipe ends, which happens however this
// program ends. Ends are awaited through kqueues. The rest is in process_posix.cpp.
// Built only on macOS (the CMake file takes each platform's own files); not run on the Linux machines.
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <signal.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/process_posix.hpp"

namespace zbc::posix {

namespace {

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

// The watchdog does it from outside.
void child_tie_to_parent(pid_t, int) {}

// No close_range here: the caller goes through the descriptors.
bool child_cloexec_above_2() { return false; }

pid_t reap_if_ended(pid_t pid, int* status, ChildWatch* watch) {
    // Looks without reaping, so the watchdog hears of the end before the system may reuse the pid.
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return 0;
    if (watch != nullptr) watch->forget(pid);
    return wait_for(pid, status, 0);
}

std::string signal_abbrev(int sig) {
    if (sig <= 0 || sig >= NSIG) return {};
    std::string name = sys_signame[sig];
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

struct ChildWatch::Os {
    UniqueFd kq;
    std::mutex line_lock;
    UniqueFd lifeline;
    pid_t watchdog = -1;
    std::vector<pid_t> watched;  // touched only on the thread

    void tell(char sign, pid_t pid) {
        std::string msg = fmt::format("{}{}\n", sign, pid);
        std::lock_guard lock(line_lock);
        if (lifeline) {
            ssize_t ignored = ::write(lifeline.get(), msg.data(), msg.size());
            (void)ignored;
        }
    }
};

ChildWatch::ChildWatch(int max_fd) : os_(std::make_unique<Os>()) {
    os_->kq = UniqueFd(::kqueue());
    struct kevent ev {};
    EV_SET(&ev, 1, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    ::kevent(os_->kq.get(), &ev, 1, nullptr, 0, nullptr);
    int line[2];
    if (cloexec_pipe(line)) {
        pid_t pid = ::fork();
        if (pid == 0) run_watchdog(line[0], max_fd);
        ::close(line[0]);
        os_->lifeline = UniqueFd(line[1]);
        os_->watchdog = pid;
    }
}

ChildWatch::~ChildWatch() = default;

void ChildWatch::poke() {
    struct kevent ev {};
    EV_SET(&ev, 1, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    ::kevent(os_->kq.get(), &ev, 1, nullptr, 0, nullptr);
}

void ChildWatch::started(pid_t pid) { os_->tell('+', pid); }

// Done before every reap, so the watchdog never kills a pid the system gave to another.
void ChildWatch::forget(pid_t pid) { os_->tell('-', pid); }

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

void ChildWatch::watch(pid_t pid) {
    if (!watch_exit(os_->kq.get(), pid)) {  // ended already
        forget(pid);
        wait_for(pid, nullptr, 0);
        return;
    }
    os_->watched.push_back(pid);
}

void ChildWatch::wait() {
    std::array<struct kevent, 16> events{};
    int n = ::kevent(os_->kq.get(), nullptr, 0, events.data(), static_cast<int>(events.size()), nullptr);
    for (int i = 0; i < n; ++i) {
        const auto& ev = events[static_cast<std::size_t>(i)];
        if (ev.filter != EVFILT_PROC) continue;
        auto pid = static_cast<pid_t>(ev.ident);
        forget(pid);
        wait_for(pid, nullptr, 0);
        std::erase(os_->watched, pid);
    }
}

void ChildWatch::reap_all() {
    for (pid_t pid : os_->watched) {
        forget(pid);
        wait_for(pid, nullptr, 0);
    }
    os_->watched.clear();
}

void ChildWatch::finish() {
    {
        std::lock_guard lock(os_->line_lock);
        os_->lifeline.reset();
    }
    if (os_->watchdog > 0) wait_for(os_->watchdog, nullptr, 0);
}

}  // namespace zbc::posix
