#pragma once
// Start-up, the change callback's fan-out, the exit handler and the headless console.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/paths.hpp"
#include "core/surface/commands.hpp"
#include "core/connections/core.hpp"
#include "core/surface/jsonl.hpp"
#include "core/runtime/runtime.hpp"
#include "core/update/updater.hpp"

namespace zbc {

// Hands `connections-changed` to every listener; callable from any thread, never waits for one.
class Broadcaster {
public:
    using Listener = std::function<void()>;
    // Gives a key for remove().
    int add(Listener l);
    void remove(int key);
    void broadcast() const;

private:
    mutable std::mutex m_;
    int next_ = 0;
    std::vector<std::pair<int, Listener>> listeners_;
};

// What lives for the whole run: the runtime, the router, the change callback and, once start-up has
// made it, the Core.
class App {
public:
    App();
    ~App();

    // Start-up steps that need no window: the change callback, the data folder, the tunnel program
    // path, Core (creating the folder), the start_all task, the commands, the update facility.
    Result<void> start();
    // The exit handler: stop_all to completion, on the calling thread.
    void exit_handler();

    Runtime& runtime() { return *runtime_; }
    Router& router() { return router_; }
    Broadcaster& broadcaster() { return *broadcaster_; }
    [[nodiscard]] const std::optional<Core>& core() const { return core_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    // The self-update, once start-up has registered it (the shell adds its restart hooks here).
    [[nodiscard]] const std::optional<SelfUpdate>& self_update() const { return update_; }

private:
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<Broadcaster> broadcaster_;
    Router router_;
    std::optional<Core> core_;
    std::filesystem::path folder_;
    Task start_task_;
    std::optional<SelfUpdate> update_;
    Task update_task_;
};

// The headless console on standard input and output; gives the exit status.
// With `serve`, reads no standard input and runs until SIGTERM or SIGINT.
int run_headless(App& app, bool serve = false);

// The executable's entry: --version, help, the commands, --headless; a launch without a command goes to
// `desktop` when the build has one.
using DesktopEntry = std::function<int(int argc, char** argv)>;
int run(int argc, char** argv, const DesktopEntry& desktop);

// The desktop of a build whose shell is a module (Linux): opens it (base/paths: desktop_module_files)
// and runs its entry; a module that is missing or does not load is a sentence on standard error and 1.
int run_desktop_module(int argc, char** argv);

}  // namespace zbc
