#pragma once
// Inside the process code only: what the shared part (process_posix.cpp) needs from each platform's file
// (process_linux.cpp, process_mac.cpp). Streams, reaping, the children's process groups and the watchdog
// that ends those groups after this program are shared; how a child is made, how the system tells that
// it ended, and whether it can kill a child with this program itself, are each platform's own.
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/runtime/process.hpp"

namespace zbc::posix {

class ChildWatch;

// waitpid, again when a signal interrupts it.
pid_t wait_for(pid_t pid, int* status, int flags);

// What a new child needs, all made before it starts: from then on it makes no allocation and only
// async-signal-safe calls.
struct ChildPlan {
    const char* program;
    char* const* argv;
    int fds[3];  // become 0, 1, 2
    pid_t parent;
    int max_fd;
};

// ---- per platform ----

// A pipe whose two ends close on exec; false with errno set.
bool cloexec_pipe(int fds[2]);

// In a forked child: closes every descriptor but `keep`, those below `max_fd` at least. Async-signal-safe.
void close_all_but(int keep, int max_fd);

// Makes the children of one spawner, on its thread.
class Launcher {
public:
    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Starts a child of the calling thread that runs the plan's program with only the three streams,
    // default signal handling and nothing blocked, the leader of a new process group. Gives its pid, or
    // -1 with errno set when no child could be made; `exec_error` becomes the child's errno when the
    // program could not be started (the child has then ended, unreaped), else 0. Called with every
    // signal blocked.
    pid_t launch(const ChildPlan& plan, int& exec_error);

private:
    struct Os;
    std::unique_ptr<Os> os_;
};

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
