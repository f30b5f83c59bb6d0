#include "core/app/app.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "core/login/autostart.hpp"
#include "core/app/cli.hpp"
#include "core/app/console.hpp"
#include "core/doctor/doctor.hpp"
#include "core/base/door.hpp"
#include "core/base/exit_status.hpp"
#include "core/instance/instance.hpp"
#include "core/base/identity.hpp"
#include "core/instance/client.hpp"
#include "core/store/store.hpp"

namespace zbc {

namespace fs = std::filesystem;

// Every list the store can hold fits in one answer over the socket, with room to spare.
static_assert(Store::list_limit * 2 < instance_max_answer);

int Broadcaster::add(Listener l) {
    std::lock_guard lock(m_);
    listeners_.emplace_back(next_, std::move(l));
    return next_++;
}

void Broadcaster::remove(int key) {
    std::lock_guard lock(m_);
    std::erase_if(listeners_, [&](const auto& p) { return p.first == key; });
}

void Broadcaster::broadcast() const {
    std::vector<Listener> copy;
    {
        std::lock_guard lock(m_);
        for (const auto& [k, l] : listeners_) copy.push_back(l);
    }
    for (const auto& l : copy) {
        try {
            l();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a listener's failure must not stop the others
            // A failed broadcast is ignored.
        }
    }
}

App::App() : runtime_(std::make_unique<Runtime>()), broadcaster_(std::make_shared<Broadcaster>()) {}

App::~App() { runtime_->shutdown(); }

Result<void> App::start() {
    // 1. The change callback.
    Notify notify = [b = broadcaster_] { b->broadcast(); };
    // 2. The data folder.
    auto folder = data_folder();
    if (!folder) return std::unexpected(folder.error());
    folder_ = *folder;
    // 3. The tunnel program.
    fs::path frpc = frpc_path();
    // 4. Core, which creates the folder.
    auto core = Core::create(*runtime_, folder_, frpc, notify);
    if (!core) return std::unexpected(core.error());
    core_ = *core;
    // The folder holds link secrets, so it is made the user's alone; files a kill left of connections no
    // longer stored go. A list that cannot be read sweeps nothing (start-up reports it below).
    core_->store().make_private();
    (void)core_->store().sweep();
    // 5. Start every stored connection; a failure is reported and nothing else happens.
    start_task_ = runtime_->spawn([c = *core_]() -> Awaitable<void> {
        if (auto r = c.start_all(); !r) std::cerr << "start connections: " << r.error().message << std::endl;
        co_return;
    });
    // 6. The commands that need Core.
    register_core_commands(router_, *core_);
    register_autostart_commands(router_);
    // 7. The update state, seeded with this version and where this copy's updates come from.
    UpdateSettings settings = update_settings();
    auto updates = std::make_shared<Updates>(door().version.value_or(std::string(identity::version)), notify,
                                             update_source_of(settings.executable));
    // 8. The update facility only records its settings: a bad one shows in update_state when a check
    // runs, so a broken update setting never keeps the tunnels from starting.
    update_.emplace(*runtime_, updates, std::move(settings), core_tunnels(*core_));
    update_->on_restart([](std::vector<std::string>&) {
        std::cout.flush();
        std::cerr.flush();
    });
    register_update_commands(router_, *update_);
    // 9. The background update task.
    update_task_ = update_->spawn();
    return {};
}

void App::exit_handler() {
    if (update_) {
        update_->stop();
        update_task_.abort();
    }
    if (!core_) return;
    Core c = *core_;
    runtime_->run_sync<void>([c]() -> Awaitable<void> { co_await c.stop_all(); });
}

namespace {

int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
    errno = saved;
}

// A handler rather than a blocked mask: the runtime's threads already run and any of them may get the
// signal. It only wakes the main thread, which then stops everything in order. A "quit" over the socket
// wakes it the same way.
bool watch_stop_signals() {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return true;
}

void wait_for_stop_signal() {
    char b = 0;
    while (::read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

int run_headless(App& app, bool serve) {
    // The same lock and socket as the desktop: two processes must never run one folder's tunnels.
    auto folder = data_folder();
    if (!folder) {
        std::cerr << folder.error().message << std::endl;
        return 1;
    }
    auto claim = claim_instance(*folder, false, timings().instanceAnswer);
    if (!claim) {
        std::cerr << claim.error().message << std::endl;
        return 1;
    }
    // Headless never asks another instance to show itself: without the lock, another one runs.
    std::optional<InstanceLock>& lock = claim->lock;
    if (!lock) {
        std::cerr << identity::product << " is already running for the data folder " << folder->string()
                  << "; quit it first." << std::endl;
        return start_folder_in_use;
    }
    // A reader of standard output that goes away makes writes fail instead of killing the program, so
    // the console ends in order, its tunnels stopped. Tunnel programs get the default handling back.
    std::signal(SIGPIPE, SIG_IGN);
    auto input = std::make_shared<LineReader>(STDIN_FILENO, max_request_line);
    auto output_error = std::make_shared<std::atomic<int>>(0);
    // Under --serve nothing reads requests, and a journal that goes away is no reason to stop serving.
    auto output = std::make_shared<LineWriter>(STDOUT_FILENO, console_max_queued, [input, output_error, serve](int err) {
        *output_error = err;
        if (!serve) input->stop();
    });
    std::weak_ptr<LineWriter> out = output;
    auto session = std::make_shared<LineSession>(app.router(), app.runtime(), [out](const std::string& line) {
        if (auto o = out.lock()) o->answer(line);
    });
    // Listen before start-up, which starts the tunnels: their first changes are announced too.
    int key = app.broadcaster().add([out] {
        if (auto o = out.lock()) o->event(event_line("connections-changed"));
    });
    if (auto r = app.start(); !r) {
        app.broadcaster().remove(key);
        std::cerr << r.error().message << std::endl;
        return 1;
    }
    // What was answered goes out before a restart by exec.
    app.self_update()->on_restart([out](std::vector<std::string>&) {
        if (auto o = out.lock()) o->drain(console_restart_drain);
    });
    if (serve && !watch_stop_signals()) {
        std::cerr << "cannot watch for signals: " << os_error_text(errno) << std::endl;
        app.exit_handler();
        app.broadcaster().remove(key);
        return 1;
    }
    // A "quit" from an attached tray stops this instance as the end of input or SIGTERM does.
    InstanceServer::Quit quit = [serve, input] {
        if (serve) on_stop_signal(0);
        else input->stop();
    };
    Broadcaster& b = app.broadcaster();
    auto server = InstanceServer::listen(
        claim->paths, *lock, app.router(), app.runtime(),
        {[&b](std::function<void()> l) { return b.add(std::move(l)); }, [&b](int key) { b.remove(key); }}, {}, {},
        std::move(quit));
    if (!server) {
        std::cerr << server.error().message << ": " << server.error().cause << std::endl;
        app.exit_handler();
        app.broadcaster().remove(key);
        return 1;
    }
    if (serve) {
        // No console: serve the socket until told to stop.
        wait_for_stop_signal();
    } else {
        input->run({.line = [&](std::string_view line) { session->handle_line(line); },
                    .too_long = [&] { session->refuse_long_line(); },
                    .before_read = [&] { return output->wait_room(); }});
        if (int err = output_error->load(); err != 0)
            std::cerr << "write standard output: " << os_error_text(err) << std::endl;
    }
    // End of input: let every command started so far answer, then stop everything.
    (*server)->close();
    session->wait_idle();
    app.exit_handler();
    app.broadcaster().remove(key);
    if (serve) return 0;
    output->drain();
    return output_error->load() == 0 ? 0 : 1;
}

int run(int argc, char** argv, const DesktopEntry& desktop) {
    std::vector<std::string> args(argv + 1, argv + argc);
    set_launch_arguments(args);
    if (!args.empty() && args[0] == "--version") {
        std::cout << identity::version << std::endl;
        return 0;
    }
    if (!args.empty() && is_help(args[0])) return run_help(args);
    if (auto r = open_door(); !r) {
        std::cerr << r.error().message << ": " << r.error().cause << std::endl;
        return 2;
    }
    if (!args.empty() && is_cli_command(args[0])) return run_cli(args);
    if (!args.empty() && args[0] == "doctor") return run_doctor(args);
    // A typo or a misplaced flag never starts anything.
    auto launch = read_launch(args);
    if (!launch) return launch.error();
    if (*launch != Launch::Desktop) {
        App app;
        return run_headless(app, *launch == Launch::Serve);
    }
    if (desktop) return desktop(argc, argv);
    std::cerr << "error while building " << identity::product << ": this build has no desktop shell; run `"
              << identity::package << " --headless` or `" << identity::package << " --headless --serve` (a background service)"
              << std::endl;
    return 1;
}

}  // namespace zbc
