#pragma once
// Inside the process code only: what the shared part (process_posix.cpp) needs from each platform's file
// (process_linux.cpp, process_mac.cpp). Fork, exec, streams and reaping are shared; how the system tells
// that a child ended and how a child dies with this program are each platform's own.
#include <memory>
#include <string>
#include <sys/types.h>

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

// Reaps `pid` if it has ended and returns its pid, 0 while it runs, -1 on error. Never blocks.
pid_t reap_if_ended(pid_t pid, int* status, ChildWatch* watch);

// The system's short name of a signal without "SIG" ("KILL"), empty when it has none.
std::string signal_abbrev(int sig);

// How the spawner's thread learns that children ended. One per spawner; poke and forget may be called
// from any thread, finish after the thread ended, the rest only on the thread.
class ChildWatch {
public:
    explicit ChildWatch(int max_fd);
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Wakes wait().
    void poke();
    // A child was just forked.
    void started(pid_t pid);
    // Called before every reap of a started child.
    void forget(pid_t pid);
    // Readable once `pid` has ended; on failure the caller kills and reaps it.
    Result<UniqueFd> ended_fd(pid_t pid);
    // Reaps `pid`, already killed, once it has ended.
    void watch(pid_t pid);
    // Blocks until poked or a watched child ended, and reaps those that did.
    void wait();
    // Waits for every watched child and reaps it.
    void reap_all();
    // The spawner's thread has ended.
    void finish();

private:
    struct Os;
    std::unique_ptr<Os> os_;
};

}  // namespace zbc::posix
