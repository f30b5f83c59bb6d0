#pragma once
// One supervised tunnel program per wanted connection, and the live status of every connection.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/history/history.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/store.hpp"
#include "core/base/timefmt.hpp"
#include "core/tunnels/state.hpp"

namespace zbc {

using Notify = std::function<void()>;

// Whether this build puts frpc beside the program (configured with ZBC_FRPC_PATH). No Linux build
// does by default, and Debian has no frpc: the user then brings their own.
extern const bool build_ships_frpc;

// What to do about a tunnel program that is missing or broken: reinstall, where the build ships one;
// else where to get it, which versions this program is tested with and where to put it.
std::string frpc_advice(bool ships = build_ships_frpc);

// The status text of a connection whose tunnel program is not at `frpc`.
std::string frpc_missing_text(const std::filesystem::path& frpc, bool ships = build_ships_frpc);

// What keeps the tunnel program from starting, in the words a tunnel's status would give it, judged
// without starting it: missing, or not a file this user may run. A format the system refuses shows
// only when it is started.
std::optional<std::string> tunnel_program_problem(const std::filesystem::path& frpc);

// The pause before the next attempt of a tunnel: doubling from `restartFirst` up to `restartCap` while
// attempts are short, `restartAfterLong` after one longer than `longAttempt`.
class Backoff {
public:
    Millis next(Millis attempt_length, const Timings& t);

private:
    Millis delay_{0};  // zero at first and after a long attempt
};

class Supervisor {
public:
    // Every status change is also recorded in `history`, when there is one.
    Supervisor(Runtime& runtime, std::filesystem::path frpc, std::shared_ptr<const Store> store, Notify notify,
               std::shared_ptr<History> history = nullptr);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts, or starts afresh, the tunnel of a stored connection; false, starting nothing, once the
    // id is refused.
    bool start(const Connection& c);
    // Refuses every later start of the id, for a connection being removed: a start racing the removal
    // either comes first and is stopped by `stop_and_wait`, or is refused.
    void refuse(const std::string& id);
    // Starts of the id are allowed again: its removal failed and it is still stored.
    void allow(const std::string& id);
    [[nodiscard]] bool refused(const std::string& id) const;
    // Records a status; announces only a change.
    void set(const std::string& id, State state, std::optional<std::string> message);
    // Records a status only over the one given as `was`, so a newer line of the program is never undone.
    void replace(const std::string& id, State was, std::string_view was_message, State state,
                 std::optional<std::string> message);
    // Stops the tunnel and keeps this status.
    void halt(const std::string& id, State state, std::string message);
    // Stops the tunnel and forgets its status; always announces.
    void stop(const std::string& id);
    // `stop`, then waits until the tunnel's task has killed its process and ended, so that its files
    // and port are free.
    Awaitable<void> stop_and_wait(std::string id);
    [[nodiscard]] std::optional<Status> status(const std::string& id) const;
    [[nodiscard]] bool is_running(const std::string& id) const;
    // Starts every stored `database` connection.
    Result<void> start_all();
    // Signals every tunnel and, when any was running, waits the stop pause.
    Awaitable<void> stop_all();
    // The first half of stop_all: signals every tunnel at once, so that no start still queued is made;
    // gives whether any was running.
    bool halt_all();
    // The second half: when any was running, waits the stop pause.
    Awaitable<void> after_halt(bool any);

    [[nodiscard]] const std::filesystem::path& frpc() const { return frpc_; }

private:
    struct Shared;
    std::filesystem::path frpc_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zbc
