#pragma once
// What happened to each connection while nobody looked: its state changes and database checks, kept
// in memory and in `history-<id>.jsonl` in the data folder, bounded by age and count.
//
// `record` only takes the history's own lock to keep the entry and queue it; one writer thread
// appends the queued entries to the files and flushes them, so no tunnel and no task waits on a disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"

namespace zbc {

struct HistoryEntry {
    enum class Type { State, Check, Skipped };
    Type type = Type::State;
    TimePoint at{};
    std::string state;                   // State: "connecting", "connected", "cutOff", "error"
    std::optional<std::string> message;  // State: its message; Check: the problem; Skipped: why
    bool ok = false;                     // Check
    std::optional<std::string> product;  // Check
    std::optional<std::int64_t> rtt_ms;  // Check: the answer's round-trip time
    std::uint64_t count = 0;             // Skipped: entries the file lost
    bool operator==(const HistoryEntry&) const = default;

    static HistoryEntry state_change(TimePoint at, std::string state, std::optional<std::string> message);
    static HistoryEntry check(TimePoint at, bool ok, std::optional<std::string> product,
                              std::optional<std::string> problem, std::optional<std::int64_t> rtt_ms);
};
// State: {"type","at","state","message"}; Check: {"type","at","ok","product","problem","rtt_ms"};
// Skipped: {"type","at","count","message"}.
Json history_entry_to_json(const HistoryEntry& e);
std::optional<HistoryEntry> history_entry_from_json(const JsonNode& n);
// Every line that reads as an entry, in order; a torn or foreign line is dropped, never an error.
std::vector<HistoryEntry> read_history_text(std::string_view text);

// The last time a connected stretch ended, in words: when, into which state, for how long and why;
// or that it has been down since then; or that the entries hold no drop.
std::string last_drop_text(const std::vector<HistoryEntry>& entries);

struct HistoryBound {
    std::size_t entries = 2000;
    std::chrono::hours age{24 * 7};
    // After a failed write the file is tried again no sooner than this: a full disk costs one
    // attempt a second, not one per entry.
    std::chrono::milliseconds retry{1000};
};

class History {
public:
    // Past this a history file is not one this program keeps: only its last part is read.
    static constexpr std::size_t read_limit = std::size_t{16} << 20;
    // Entries waiting for the writer; past it new ones are counted as skipped, so memory stays flat
    // however fast states flip.
    static constexpr std::size_t queue_limit = 10000;

    // `fail_writes`: the test door's count of appends that fail as on a full disk.
    explicit History(std::filesystem::path folder, HistoryBound bound = {}, std::uint64_t fail_writes = 0);
    // Writes what is queued, then ends the writer.
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    [[nodiscard]] std::filesystem::path path(std::string_view id) const;
    [[nodiscard]] const HistoryBound& bound() const { return bound_; }

    // Keeps the entry and queues it for the file. Never touches the disk. Unsafe ids are ignored.
    void record(const std::string& id, HistoryEntry e);
    // The id's entries at or after `since`, oldest first. Reads the file the first time an id is asked
    // for (blocking: a task calls it on the blocking pool).
    [[nodiscard]] std::vector<HistoryEntry> entries(const std::string& id, std::optional<TimePoint> since = {});
    // Drops the id's entries and, after what is queued before it, its file.
    void forget(const std::string& id);
    // Waits until everything queued so far is on the disk.
    void flush();
    // Entries kept in memory for the id (the bound holds them too).
    [[nodiscard]] std::size_t kept(const std::string& id) const;

private:
    // Load and Mark only make the writer read the file and say when it got there.
    enum class JobKind { Append, Forget, Load, Mark };
    struct Job {
        JobKind kind = JobKind::Append;
        std::string id;
        std::uint64_t seq = 0;
        HistoryEntry entry;
    };
    struct Item {
        std::uint64_t seq = 0;  // 0: read from the file
        HistoryEntry entry;
    };
    struct Kept {
        std::deque<Item> items;
        bool loaded = false;  // the file's entries are in front
    };
    // The writer's own view of one file.
    struct FileState {
        int fd = -1;
        std::size_t lines = 0;
        std::optional<TimePoint> oldest;
        bool dirty = false;            // a torn or foreign line, or past the bound: rewrite it whole
        std::uint64_t written = 0;     // the last seq on the disk
        std::uint64_t skipped = 0;     // failed writes since the last one that went through
        std::uint64_t skip_mark = 0;   // the seq of the entry that says so
        std::chrono::steady_clock::time_point retry_at{};
        std::string skip_why;
        bool mark_stale = false;  // the note in memory lags behind `skipped`
    };

    void writer_loop();
    void write_batch(const std::vector<Job>& jobs, const std::vector<std::string>& resync);
    // Reads the id's file into the front of its kept entries once; false when the id was forgotten.
    bool ensure_loaded(const std::string& id, bool create);
    // With the lock held: drops entries past the bound or older than its age, down to `most`.
    void trim_locked(std::deque<Item>& d, std::size_t most, TimePoint now) const;
    void append(const Job& job, std::vector<int>& to_sync);
    void rewrite(const std::string& id, FileState& f);
    // `tried`: a write failed now (else one was not tried while the last failure is recent).
    void note_skip(const std::string& id, FileState& f, const std::string& why, bool tried = true);
    [[nodiscard]] bool fault_now();
    // With the lock held: the note of skipped entries says `f.skipped`; false when it was trimmed away.
    static bool set_mark_locked(std::deque<Item>& items, const FileState& f);
    void update_mark(const std::string& id, FileState& f);

    std::filesystem::path folder_;
    HistoryBound bound_;
    std::uint64_t fail_writes_;

    mutable std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::map<std::string, Kept> kept_;
    std::vector<Job> queue_;
    std::vector<std::string> resync_;  // ids with entries past the queue limit: rewritten from memory
    std::uint64_t seq_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;
    bool stopping_ = false;

    std::map<std::string, FileState> files_;  // the writer's own
    std::thread writer_;
};

}  // namespace zbc
