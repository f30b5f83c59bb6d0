#pragma once
// Child processes for the tunnels: started from one thread that lives as long as the spawner, each in a
// process group of its own that is ended whole, so nothing a tunnel program started outlives it; a
// watchdog process ends the groups when this program ends however it ends; reaped on every path.
// Shared POSIX part in process_posix.cpp; the rest per platform (process_linux.cpp, process_mac.cpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/base/error.hpp"

namespace zbc {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

class Reaper;

// One started child, the leader of its own process group. Dropping it unreaped kills the group and leaves
// the reaping to the spawner's thread.
class Child {
public:
    Child() = default;
    Child(pid_t pid, std::shared_ptr<Reaper> reaper) : pid_(pid), reaper_(std::move(reaper)) {}
    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // SIGKILL to the whole group; false when the system refused.
    bool kill();
    struct Reaped {
        bool ended = false;
        std::optional<int> status;  // none when the system could not tell
    };
    // Reaps the child if it has ended, first killing what is left of its group. Never blocks.
    Reaped try_reap();

private:
    pid_t pid_ = -1;
    std::shared_ptr<Reaper> reaper_;
};

struct Spawned {
    Child child;
    UniqueFd out;     // read end of standard output, non-blocking
    UniqueFd err;     // read end of standard error, non-blocking
    UniqueFd ended;   // readable once the child has ended (a pidfd on Linux, a pipe elsewhere)
};

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program's own name
};

// The thread that starts children and reaps those left behind.
class Spawner {
public:
    // `hold_after`, for tests: the starts after the first so many wait, while still wanted, as if each
    // took forever.
    explicit Spawner(std::optional<std::size_t> hold_after = std::nullopt);
    ~Spawner();  // kills and reaps what is left, drops the starts still queued, then ends the thread
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Starts `cmd` on the spawner's thread: no shell, no search path, standard input from the null
    // device, output and error into pipes, nothing else inherited, default signal handling. `done` is
    // called on that thread with the child or the system's error text. `wanted` is asked on that
    // thread just before the start: a start no longer wanted is dropped, and `done` gets an error.
    void spawn(Command cmd, std::function<void(Result<Spawned>)> done, std::function<bool()> wanted = {});
    // Some queued start may be no longer wanted: the thread looks again at those it holds.
    void recheck();

private:
    std::shared_ptr<Reaper> reaper_;
};

// The limit of open files of this program: each running tunnel holds four descriptors.
struct OpenFilesLimit {
    unsigned long long soft = 0;  // what this program may have open now
    unsigned long long hard = 0;  // what it may raise that to; the largest value means no limit
};
// Raises the soft limit to the hard one, once per process (the spawner does it when made, before any
// tunnel starts); gives the limits as they are now.
OpenFilesLimit raise_open_files_limit();

// Why a start failed, from the system's error number: the system's text, and for EMFILE or ENFILE a
// cause that `lacks_descriptors` knows.
Error spawn_error(int err);
// The start failed because this program, or the whole system, had no file descriptor left.
bool lacks_descriptors(const Error& e);

// The platform's wording of a wait status: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_wording(int wait_status);

}  // namespace zbc
