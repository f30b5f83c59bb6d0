// Children on Linux: PR_SET_PDEATHSIG kills them when the spawner's thread ends, and so when this
// program ends, even by SIGKILL, before the watchdog ends what they started; their end is awaited
// through a pidfd. The rest is in process_posix.cpp.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <map>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/process_posix.hpp"

namespace zbc::posix {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void child_tie_to_parent(pid_t parent, int report) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(report);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
}

bool child_cloexec_above_2() { return ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0; }

std::string signal_abbrev(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev != nullptr ? abbrev : "";
}

struct ChildWatch::Os {
    UniqueFd wake, epoll;
    std::map<int, pid_t> watched;  // pidfd → pid, touched only on the thread
};

ChildWatch::ChildWatch(int) : os_(std::make_unique<Os>()) {
    os_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    os_->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = os_->wake.get();
    ::epoll_ctl(os_->epoll.get(), EPOLL_CTL_ADD, os_->wake.get(), &ev);
}

ChildWatch::~ChildWatch() = default;

void ChildWatch::poke() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(os_->wake.get(), &one, sizeof one);
    (void)ignored;
}

Result<UniqueFd> ChildWatch::ended_fd(pid_t pid) {
    UniqueFd ended(pidfd_open(pid));
    if (!ended) return fail(os_error_text(errno));
    return ended;
}

bool ChildWatch::watch(pid_t pid) {
    if (wait_for(pid, nullptr, WNOHANG) != 0) return true;  // ended already (or not ours)
    int fd = pidfd_open(pid);
    if (fd < 0) {
        wait_for(pid, nullptr, 0);  // SIGKILLed: its end is near
        return true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(os_->epoll.get(), EPOLL_CTL_ADD, fd, &ev);
    os_->watched.emplace(fd, pid);
    return false;
}

std::vector<pid_t> ChildWatch::wait() {
    std::vector<pid_t> reaped;
    std::array<epoll_event, 16> events{};
    int n = ::epoll_wait(os_->epoll.get(), events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == os_->wake.get()) {
            std::uint64_t v;
            ssize_t ignored = ::read(fd, &v, sizeof v);
            (void)ignored;
            continue;
        }
        auto it = os_->watched.find(fd);
        if (it == os_->watched.end()) continue;
        if (wait_for(it->second, nullptr, WNOHANG) != 0) {
            reaped.push_back(it->second);
            ::epoll_ctl(os_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            os_->watched.erase(it);
        }
    }
    return reaped;
}

std::vector<pid_t> ChildWatch::reap_all() {
    std::vector<pid_t> reaped;
    for (auto& [fd, pid] : os_->watched) {
        wait_for(pid, nullptr, 0);
        ::close(fd);
        reaped.push_back(pid);
    }
    os_->watched.clear();
    return reaped;
}

void ChildWatch::finish() {}

}  // namespace zbc::posix
