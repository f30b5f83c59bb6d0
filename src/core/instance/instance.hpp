#pragma once
// One running instance per data folder, in every mode: a lock file held for the whole run, and a
// user-only Unix-domain socket that speaks the console's JSON Lines plus three requests of its own:
// {"id": ..., "command": "show"} brings the window forward, "attach" makes the connection the tray of
// a headless instance (it then hears {"event": "show"}), and "quit" stops the instance as its own
// Quit or SIGTERM would.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/error.hpp"
#include "core/base/paths.hpp"
#include "core/base/timings.hpp"
#include "core/runtime/awaitable.hpp"
#include "core/surface/jsonl.hpp"

namespace zbc {

// The lock held by the running instance. Released when the process ends, so a killed instance never
// blocks the next start.
class InstanceLock {
public:
    // None when another process holds it.
    static Result<std::optional<InstanceLock>> try_acquire(const InstancePaths& paths);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Serves the socket on the runtime. Every connection from the same user gets its own LineSession and
// hears connections-changed; a connection from another user is closed unanswered.
class InstanceServer {
public:
    // Called on a task thread for each "show"; none means this instance has no window (headless): a
    // show then goes to its attached trays, and with none it is answered "headless" so that the
    // desktop launch that asked attaches one.
    using Show = std::function<void()>;
    // Called on a task thread for a "quit": the instance stops in order, as on SIGTERM.
    using Quit = std::function<void()>;
    // Where connections-changed comes from (the app's broadcaster): add gives a key for remove.
    struct Listeners {
        std::function<int(std::function<void()>)> add;
        std::function<void(int)> remove;
    };

    static Result<std::shared_ptr<InstanceServer>> listen(const InstancePaths& paths, const InstanceLock& held,
                                                          const Router& router, Runtime& runtime,
                                                          Listeners listeners, LineSession::RunSync run_sync,
                                                          Show show, Quit quit);
    ~InstanceServer();
    // Stops accepting, closes every connection and removes the socket file.
    void close();

    struct State;

private:
    explicit InstanceServer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// What a launch that did not get the lock learned from the running instance: Headless when it runs
// without a window or tray of its own (the launch then attaches them).
enum class ShowOutcome { Shown, Headless, NotListening, HungUp };

// Asks the running instance to show its window and waits for its answer up to `limit`, past any events
// sent before it. NotListening when nothing accepts on the socket (yet); HungUp when the instance
// closed the connection unanswered (it is ending); a refusal or a silent instance fails with a clear
// text.
Result<ShowOutcome> send_show(const InstancePaths& paths, Millis limit);

// The start of every mode: either this process is now the instance (it holds the lock), or a running
// instance was asked to show its window, or runs headless with no tray (`attach`). With `ask_show`
// false (headless), meeting a running instance gives a claim without the lock and asks it nothing.
struct Claim {
    std::optional<InstanceLock> lock;  // set when this process is the instance
    InstancePaths paths;
    bool attach = false;  // a headless instance runs: this launch is to be its window and tray
};
Result<Claim> claim_instance(const std::filesystem::path& data_folder, bool ask_show, Millis limit);

}  // namespace zbc
