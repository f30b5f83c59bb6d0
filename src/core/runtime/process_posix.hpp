#pragma once
// Inside the process code only: what the shared part (process_posix.cpp) needs from each platform's file
// (process_linux.cpp, process_mac.cpp). Fork, exec, streams, reaping, the children's process groups and
// the watchdog that ends those groups after this program are shared; how the system tells that a child
// ended, and whether it can kill a child with this program itself, are each platform's own.
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/runtime/process.hpp"

namespace zbc::posix {

class ChildWatch;

// waitpid, again when a signal interrupts it.
pid_t wait_for(pid_t pid, int* status, int flags);

// In a forked child: writes errno to `report` and ends. Async-signal-safe.
[[noreturn]] void fail_child(int report);

// ---- per platform ----

// A pipe whose two ends close on exec; false with errno set.
bool cloexec_pipe(int fds[2]);

// In the forked child, first of all: makes the child die with this program where the system can do
// that itself. Async-signal-safe; may end the child through fail_child(report).
void child_tie_to_parent(pid_t parent, int report);

// In the forked child: marks every descriptor above 2 close-on-exec in one call, if the system has
// one; false makes the caller go through them one by one. Async-signal-safe.
bool child_cloexec_above_2();

// The system's short name of a signal without "SIG" ("KILL"), empty when it has none.
std::string signal_abbrev(int sig);

// How the spawner's thread learns that children ended. One per spawner; poke may be called from any
// thread, finish after the thread ended, the rest only on the thread. Every child it is given is killed
// already, group and all; the pids it reaps are given back so the caller can tell the watchdog.
class ChildWatch {
public:
    explicit ChildWatch(int max_fd);
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Wakes wait().
    void poke();
    // Readable once `pid` has ended; on failure the caller kills and reaps it.
    Result<UniqueFd> ended_fd(pid_t pid);
    // Reaps `pid`, already killed, once it has ended; true when it did so at once.
    bool watch(pid_t pid);
    // Blocks until poked or a watched child ended, and reaps those that did; gives their pids.
    std::vector<pid_t> wait();
    // Waits for every watched child and reaps it; gives their pids.
    std::vector<pid_t> reap_all();
    // The spawner's thread has ended.
    void finish();

private:
    struct Os;
    std::unique_ptr<Os> os_;
};

}  // namespace zbc::posix
