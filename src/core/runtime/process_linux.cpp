// Children on Linux: made by clone with the memory shared and this thread held until the exec (as vfork),
// so a start costs the same however large this program has grown; PR_SET_PDEATHSIG kills them when the
// spawner's thread ends, and so when this program ends, even by SIGKILL, before the watchdog ends what
// they started; their end is awaited through a pidfd. The rest is in process_posix.cpp.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <map>
#include <memory>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/process_posix.hpp"

extern char** environ;

namespace zbc::posix {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The kernel's own sigaction, which its system call takes (not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

struct Launch {
    const ChildPlan* plan;
    bool shares_files;  // made with the parent's descriptor table, to leave it first
    int copy_below;     // the descriptors it copies from that table: those below this
    int error;          // set by the child when it cannot go on
};

#define ZBC_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

// In the child: gives up, leaving its errno to the parent.
[[noreturn]] ZBC_CHILD_CODE void child_failed(Launch* l) {
    l->error = errno;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The child, on a stack of its own in this program's memory while the parent's thread waits: it may
// change nothing the parent sees, so it makes only raw system calls (no C library state, no sanitizer
// bookkeeping) and reports a failure through the shared `Launch`.
ZBC_CHILD_CODE int run_child(void* arg) {
    auto* l = static_cast<Launch*>(arg);
    const ChildPlan& plan = *l->plan;
    // Shared with the parent so far: a table of its own, copied only below the three ends (kept low).
    if (l->shares_files && ::syscall(SYS_close_range, static_cast<unsigned>(l->copy_below), ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
        ::syscall(SYS_unshare, CLONE_FILES) != 0)
        child_failed(l);
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(l);
    // The parent may have ended before the death signal was armed.
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
    // A group of its own, so whatever the program starts can be ended with it. The parent does the same,
    // so the group exists before either goes on.
    if (::syscall(SYS_setpgid, 0, 0) != 0) child_failed(l);
    // Every handler back to the default before anything is unblocked: a handler of this program run here
    // would run on the parent's memory.
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < _NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    unsigned long none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) child_failed(l);
    // Move the three ends above 2 first, so no dup overwrites another's source.
    long moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::syscall(SYS_fcntl, plan.fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) child_failed(l);
    }
    for (int i = 0; i < 3; ++i)
        if (::syscall(SYS_dup3, moved[i], i, 0) < 0) child_failed(l);
    // Nothing but the three streams may reach the program: a stray pipe end of another tunnel would
    // keep that tunnel's stream from ever ending.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < plan.max_fd; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_execve, plan.program, plan.argv, environ);
    child_failed(l);
}

#undef ZBC_CHILD_CODE

}  // namespace

bool cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void close_all_but(int keep, int max_fd) {
    auto k = static_cast<unsigned>(keep);
    bool closed = (k == 0 || ::syscall(SYS_close_range, 0U, k - 1, 0U) == 0) &&
                  ::syscall(SYS_close_range, k + 1, ~0U, 0U) == 0;
    if (!closed)
        for (int fd = 0; fd < max_fd; ++fd)
            if (fd != keep) ::close(fd);
}

// A child made with a copy of the whole descriptor table pays for every descriptor twice, at the copy and
// at the exec's close-on-exec pass, and the program may hold tens of thousands. So the child is made on the
// parent's table and leaves it at once, copying only the descriptors below three slots made with the
// spawner (so low), which hold its three ends for the moment of the start.
struct Launcher::Os {
    std::unique_ptr<char[]> stack;
    UniqueFd null;      // what the slots hold between starts
    UniqueFd slots[3];
};

namespace {

constexpr std::size_t stack_size = std::size_t{256} * 1024;

using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);

// The thread sanitizer puts a fork of its own in place of clone, which a child sharing this memory must
// not go through: its builds take the C library's own.
CloneCall c_library_clone() {
#if defined(__SANITIZE_THREAD__)
    static const CloneCall own = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc != nullptr ? reinterpret_cast<CloneCall>(::dlsym(libc, "clone")) : nullptr;
    }();
    if (own != nullptr) return own;
#endif
    return &::clone;
}

}  // namespace

Launcher::Launcher() : os_(std::make_unique<Os>()) {
    os_->stack = std::make_unique<char[]>(stack_size);
    os_->null = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (auto& slot : os_->slots)
        if (os_->null) slot = UniqueFd(::fcntl(os_->null.get(), F_DUPFD_CLOEXEC, 0));
}

Launcher::~Launcher() = default;

pid_t Launcher::launch(const ChildPlan& plan, int& exec_error) {
    ChildPlan in_slots = plan;
    Launch l{&plan, false, 0, 0};
    bool slotted = os_->null && os_->slots[2];
    for (int i = 0; slotted && i < 3; ++i) {
        slotted = ::dup3(plan.fds[i], os_->slots[i].get(), O_CLOEXEC) >= 0;
        in_slots.fds[i] = os_->slots[i].get();
        l.copy_below = std::max(l.copy_below, os_->slots[i].get() + 1);
    }
    if (slotted) {
        l.plan = &in_slots;
        l.shares_files = true;
    }
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (slotted ? CLONE_FILES : 0);
    pid_t pid = c_library_clone()(run_child, os_->stack.get() + stack_size, flags, &l);
    int clone_error = errno;
    // The slots let go of the ends, so that only the caller's copies are left to close.
    if (os_->null)
        for (auto& slot : os_->slots)
            if (slot) ::dup3(os_->null.get(), slot.get(), O_CLOEXEC);
    if (pid < 0) {
        errno = clone_error;
        return -1;
    }
    exec_error = l.error;
    return pid;
}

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
    if (!ended) return fail(spawn_error(errno));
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
