#pragma once
// The headless console's standard streams: requests read in chunks under the socket's line cap, and
// answers and events written by a thread of their own, so that nobody who answers or announces a
// change ever waits for the reader of standard output.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zbc {

// Past this much waiting to be written, the console reads no new request until its reader catches up.
inline constexpr std::size_t console_max_queued = 8u << 20;
// How long a restart by exec waits for the lines still queued: a stalled reader must not hold it up.
inline constexpr std::chrono::seconds console_restart_drain{2};

// Past this much waiting, an event equal to the line queued last is dropped: its reader learns the same
// from the one still due. A reader that keeps up sees every event.
inline constexpr std::size_t console_coalesce_from = 64u << 10;

// Lines to a descriptor whose reader may be slow, stalled or gone. Queuing never blocks.
class LineWriter {
public:
    // `failed` is called once, on the writing thread, when a write fails (the reader went away); what
    // is still queued is dropped then.
    LineWriter(int fd, std::size_t bound, std::function<void(int err)> failed);
    // What is still queued is dropped.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void answer(std::string line);
    void event(std::string line);
    // Waits while more than the bound is queued; false once writing has failed or stopped.
    bool wait_room();
    // Waits until everything queued is written or writing has failed; false when `limit` passed first.
    bool drain(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

private:
    struct Line {
        std::string text;
        bool event = false;
    };
    void queue(std::string line, bool event);
    void run();
    // Writes all of `text` unless stopped first; gives 0 or the errno of the failed write.
    int write_all(std::string_view text);

    int fd_;
    std::size_t bound_;
    std::function<void(int)> failed_;
    int wake_[2] = {-1, -1};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Line> lines_;  // the first is the one being written
    std::size_t queued_ = 0;
    bool stopping_ = false;
    bool broken_ = false;
    std::thread thread_;
};

// Lines from a descriptor, read in chunks. A line longer than `cap` with its newline goes to `too_long`
// once and the reading goes on after its end; the last line may end with the input instead.
class LineReader {
public:
    struct Handlers {
        std::function<void(std::string_view line)> line;
        std::function<void()> too_long;
        // Called before each read; false ends the reading.
        std::function<bool()> before_read;
    };
    LineReader(int fd, std::size_t cap);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads until end of input, a read error or stop().
    void run(const Handlers& h);
    // From any thread: run() returns at its next wait.
    void stop();

private:
    int fd_;
    std::size_t cap_;
    int wake_[2] = {-1, -1};
};

}  // namespace zbc
