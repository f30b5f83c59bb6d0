#pragma once
// The JSON Lines protocol spoken by the headless console and the instance socket:
//   in:     {"id": <any JSON>, "command": "<name>", "args": {...}}
//   answer: {"id": ..., "ok": true, "result": <JSON>}  or  {"id": ..., "ok": false, "error": "<text>"}
//   event:  {"event": "connections-changed", "payload": null}
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/surface/commands.hpp"

namespace zbc {

// A request line longer than this, with its newline, is refused: no command takes that much.
inline constexpr std::size_t max_request_line = 1 << 20;

std::string event_line(std::string_view event);
// An answer under `id`, the id's JSON text as the request had it.
std::string answer_line(std::string_view id, const Answer& a);
// The JSON text of `line`'s "id" as it came ("null" when there is none or the line is no object).
std::string request_id(std::string_view line);

// Serves lines for one peer. `write` gets whole lines without the final newline and may be called from
// any thread (one call at a time: the session serialises them).
class LineSession : public std::enable_shared_from_this<LineSession> {
public:
    using Write = std::function<void(const std::string&)>;
    // `run_sync` runs a synchronous command where the transport wants it (the UI thread); by default
    // on the calling thread.
    using RunSync = std::function<void(std::function<void()>)>;

    LineSession(const Router& router, Runtime& runtime, Write write, RunSync run_sync = {});

    void handle_line(std::string_view line);
    // Answers a line that was cut off at max_request_line (its id cannot be known).
    void refuse_long_line();
    void send_event(std::string_view event);
    // Waits until every command this session started has answered.
    void wait_idle();
    // Calls `done` once every command started so far has answered (at once when none is running), on
    // the thread that gave the last answer. For a peer whose input has ended.
    void when_idle(std::function<void()> done);
    // Drops a `done` not called yet (its peer is gone).
    void forget_idle();
    [[nodiscard]] int in_flight() const { return in_flight_.load(); }

private:
    void answer(std::string_view id, const Answer& a);
    void emit(const std::string& line);

    const Router& router_;
    Runtime& runtime_;
    Write write_;
    RunSync run_sync_;
    std::mutex write_lock_;
    std::mutex idle_lock_;
    std::condition_variable idle_;
    std::function<void()> on_idle_;  // guarded by idle_lock_
    std::atomic<int> in_flight_{0};
};

}  // namespace zbc
