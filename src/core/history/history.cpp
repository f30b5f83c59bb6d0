#include "core/history/history.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/error.hpp"
#include "core/base/paths.hpp"
#include "core/store/store.hpp"

namespace zbc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view type_state = "state";
constexpr std::string_view type_check = "check";
constexpr std::string_view type_skipped = "skipped";

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string skipped_text(std::uint64_t count, const std::string& why) {
    return fmt::format("{} {} not written to the disk at the time: {}", count, count == 1 ? "entry was" : "entries were",
                       why);
}


// Opens the file to append, created 0600; a link or FIFO at its name is replaced, never followed.
int open_append(const fs::path& p) {
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 2; ++tries) {
        int fd = ::open(p.c_str(), flags, 0600);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            ::close(fd);
        } else if (errno != ELOOP && errno != ENXIO) {
            return -1;
        }
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = ELOOP;
    return -1;
}

}  // namespace

HistoryEntry HistoryEntry::state_change(TimePoint at, std::string state, std::optional<std::string> message) {
    HistoryEntry e;
    e.type = Type::State;
    e.at = at;
    e.state = std::move(state);
    e.message = std::move(message);
    return e;
}

HistoryEntry HistoryEntry::check(TimePoint at, bool ok, std::optional<std::string> product,
                                 std::optional<std::string> problem, std::optional<std::int64_t> rtt_ms) {
    HistoryEntry e;
    e.type = Type::Check;
    e.at = at;
    e.ok = ok;
    e.product = std::move(product);
    e.message = std::move(problem);
    e.rtt_ms = rtt_ms;
    return e;
}

Json history_entry_to_json(const HistoryEntry& e) {
    Json j = Json::object();
    switch (e.type) {
        case HistoryEntry::Type::State:
            j["type"] = type_state;
            j["state"] = e.state;
            j["message"] = opt_text(e.message);
            break;
        case HistoryEntry::Type::Check:
            j["type"] = type_check;
            j["ok"] = e.ok;
            j["product"] = opt_text(e.product);
            j["problem"] = opt_text(e.message);
            j["rtt_ms"] = e.rtt_ms ? Json(*e.rtt_ms) : Json(nullptr);
            break;
        case HistoryEntry::Type::Skipped:
            j["type"] = type_skipped;
            j["count"] = e.count;
            j["message"] = opt_text(e.message);
            break;
    }
    j["at"] = format_time(e.at);
    return j;
}

std::optional<HistoryEntry> history_entry_from_json(const JsonNode& n) {
    auto f = Fields::of(n);
    if (!f) return std::nullopt;
    auto type = f->string("type");
    auto at_text = f->string("at");
    if (!type || !at_text) return std::nullopt;
    auto at = parse_time(*at_text);
    if (!at) return std::nullopt;
    HistoryEntry e;
    e.at = *at;
    auto message = f->optional_string(*type == type_check ? "problem" : "message");
    if (!message) return std::nullopt;
    e.message = std::move(*message);
    if (*type == type_state) {
        auto state = f->string("state");
        if (!state) return std::nullopt;
        e.type = HistoryEntry::Type::State;
        e.state = std::move(*state);
    } else if (*type == type_check) {
        auto ok = f->boolean("ok");
        auto product = f->optional_string("product");
        if (!ok || !product) return std::nullopt;
        e.type = HistoryEntry::Type::Check;
        e.ok = *ok;
        e.product = std::move(*product);
        if (const JsonNode* r = f->find("rtt_ms"); r != nullptr && r->type != JsonNode::Type::Null) {
            auto ms = Fields::read_integer<std::int64_t>(*r);
            if (!ms) return std::nullopt;
            e.rtt_ms = *ms;
        }
    } else if (*type == type_skipped) {
        auto count = f->integer<std::uint32_t>("count");
        if (!count) return std::nullopt;
        e.type = HistoryEntry::Type::Skipped;
        e.count = *count;
    } else {
        return std::nullopt;
    }
    return e;
}

std::vector<HistoryEntry> read_history_text(std::string_view text) {
    std::vector<HistoryEntry> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        auto doc = parse_json(line);
        if (!doc) continue;
        if (auto e = history_entry_from_json(*doc)) out.push_back(std::move(*e));
    }
    return out;
}

std::string last_drop_text(const std::vector<HistoryEntry>& entries) {
    std::vector<const HistoryEntry*> states;
    for (const auto& e : entries)
        if (e.type == HistoryEntry::Type::State) states.push_back(&e);
    auto word = [](const std::string& s) { return s == "cutOff" ? std::string("cut off") : s; };
    for (std::size_t i = states.size(); i-- > 1;) {
        if (states[i - 1]->state != "connected" || states[i]->state == "connected") continue;
        const HistoryEntry& down = *states[i];
        std::size_t back = i;
        while (back < states.size() && states[back]->state != "connected") ++back;
        std::string why = down.message ? fmt::format(": {}", *down.message) : std::string();
        if (back == states.size()) return fmt::format("down since {} ({}){}", format_time(down.at), word(down.state), why);
        auto took = std::chrono::duration_cast<std::chrono::seconds>(states[back]->at - down.at);
        return fmt::format("last drop {} ({} for {} s){}", format_time(down.at), word(down.state), took.count(), why);
    }
    return "no drop in its history";
}

History::History(fs::path folder, HistoryBound bound, std::uint64_t fail_writes)
    : folder_(std::move(folder)), bound_(bound), fail_writes_(fail_writes) {
    if (bound_.entries < 4) bound_.entries = 4;
    writer_ = std::thread([this] { writer_loop(); });
}

History::~History() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
    for (auto& [id, f] : files_)
        if (f.fd >= 0) ::close(f.fd);
}

fs::path History::path(std::string_view id) const { return folder_ / fmt::format("history-{}.jsonl", id); }

void History::trim_locked(std::deque<Item>& d, std::size_t most, TimePoint now) const {
    const TimePoint oldest = now - bound_.age;
    while (!d.empty() && (d.size() > most || d.front().entry.at < oldest)) d.pop_front();
}

void History::record(const std::string& id, HistoryEntry e) {
    if (!Store::safe_id(id)) return;
    {
        std::lock_guard lock(m_);
        Kept& k = kept_[id];
        const std::uint64_t seq = ++seq_;
        TimePoint at = e.at;
        if (queue_.size() < queue_limit) {
            queue_.push_back(Job{JobKind::Append, id, seq, e});
            ++queued_;
        } else if (std::find(resync_.begin(), resync_.end(), id) == resync_.end()) {
            resync_.push_back(id);
        }
        k.items.push_back(Item{seq, std::move(e)});
        trim_locked(k.items, bound_.entries, at);
    }
    wake_.notify_one();
}

std::vector<HistoryEntry> History::entries(const std::string& id, std::optional<TimePoint> since) {
    std::unique_lock lock(m_);
    auto it = kept_.find(id);
    if (it == kept_.end() || !it->second.loaded) {
        queue_.push_back(Job{JobKind::Load, id, 0, {}});
        const std::uint64_t ticket = ++queued_;
        wake_.notify_one();
        written_.wait(lock, [&] { return done_ >= ticket; });
        it = kept_.find(id);
    }
    std::vector<HistoryEntry> out;
    if (it == kept_.end()) return out;
    const TimePoint oldest = now_utc() - bound_.age;
    for (const Item& item : it->second.items)
        if (item.entry.at >= oldest && (!since || item.entry.at >= *since)) out.push_back(item.entry);
    return out;
}

void History::forget(const std::string& id) {
    {
        std::lock_guard lock(m_);
        kept_.erase(id);
        std::erase(resync_, id);
        queue_.push_back(Job{JobKind::Forget, id, 0, {}});
        ++queued_;
    }
    wake_.notify_one();
}

void History::flush() {
    std::unique_lock lock(m_);
    queue_.push_back(Job{JobKind::Mark, {}, 0, {}});
    const std::uint64_t ticket = ++queued_;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= ticket; });
}

std::size_t History::kept(const std::string& id) const {
    std::lock_guard lock(m_);
    auto it = kept_.find(id);
    return it == kept_.end() ? 0 : it->second.items.size();
}

void History::writer_loop() {
    while (true) {
        std::vector<Job> batch;
        std::vector<std::string> resync;
        {
            std::unique_lock lock(m_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || !resync_.empty(); });
            if (queue_.empty() && resync_.empty()) return;  // stopping, all written
            batch.swap(queue_);
            resync.swap(resync_);
        }
        write_batch(batch, resync);
        {
            std::lock_guard lock(m_);
            done_ += batch.size();
        }
        written_.notify_all();
    }
}

void History::write_batch(const std::vector<Job>& jobs, const std::vector<std::string>& resync) {
    std::vector<int> to_sync;
    for (const Job& job : jobs) {
        if (job.kind == JobKind::Mark) continue;
        if (job.kind == JobKind::Forget) {
            if (auto it = files_.find(job.id); it != files_.end()) {
                if (it->second.fd >= 0) {
                    std::erase(to_sync, it->second.fd);
                    ::close(it->second.fd);
                }
                files_.erase(it);
            }
            ::unlink(path(job.id).c_str());
            continue;
        }
        if (!ensure_loaded(job.id, job.kind == JobKind::Load)) continue;
        if (job.kind == JobKind::Append) append(job, to_sync);
    }
    for (const std::string& id : resync) {
        if (!ensure_loaded(id, false)) continue;
        rewrite(id, files_[id]);
    }
    for (auto& [file_id, f] : files_)
        if (f.mark_stale) update_mark(file_id, f);
    std::sort(to_sync.begin(), to_sync.end());
    to_sync.erase(std::unique(to_sync.begin(), to_sync.end()), to_sync.end());
    for (int fd : to_sync) ::fsync(fd);
}

bool History::ensure_loaded(const std::string& id, bool create) {
    {
        std::lock_guard lock(m_);
        auto it = kept_.find(id);
        if (it != kept_.end() && it->second.loaded) return true;
        if (it == kept_.end() && !create) return false;
    }
    // Read without the lock: a tunnel recording meanwhile never waits for this disk.
    FileState& f = files_[id];
    std::vector<HistoryEntry> read;
    auto text = Store::read_tail(path(id), read_limit);
    if (!text) {
        f.dirty = true;  // not a regular file: the next write replaces it
    } else if (*text) {
        const std::string& t = **text;
        std::size_t lines = static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
        read = read_history_text(t);
        f.lines = read.size();
        // A torn last line or a foreign one would swallow the next append: write the file afresh.
        f.dirty = (!t.empty() && t.back() != '\n') || read.size() != lines || read.size() > bound_.entries;
        if (!read.empty()) f.oldest = read.front().at;
    }
    std::lock_guard lock(m_);
    auto it = kept_.find(id);
    if (it == kept_.end()) {
        if (!create) return false;
        it = kept_.emplace(id, Kept{}).first;
    }
    std::deque<Item>& items = it->second.items;
    // What this run recorded before the file was read is newer than anything in it.
    std::size_t room = bound_.entries > items.size() ? bound_.entries - items.size() : 0;
    std::size_t from = read.size() > room ? read.size() - room : 0;
    for (std::size_t i = read.size(); i > from; --i) items.push_front(Item{0, std::move(read[i - 1])});
    trim_locked(items, bound_.entries, now_utc());
    it->second.loaded = true;
    return true;
}

bool History::set_mark_locked(std::deque<Item>& items, const FileState& f) {
    for (auto i = items.rbegin(); i != items.rend(); ++i) {
        if (i->seq != f.skip_mark) continue;
        i->entry.count = f.skipped;
        i->entry.message = skipped_text(f.skipped, f.skip_why);
        return true;
    }
    return false;
}

void History::update_mark(const std::string& id, FileState& f) {
    f.mark_stale = false;
    std::lock_guard lock(m_);
    auto it = kept_.find(id);
    if (it != kept_.end()) set_mark_locked(it->second.items, f);
}

bool History::fault_now() {
    if (fail_writes_ == 0) return false;
    --fail_writes_;
    return true;
}

void History::append(const Job& job, std::vector<int>& to_sync) {
    FileState& f = files_[job.id];
    if (job.seq <= f.written) return;  // a rewrite took it already
    const TimePoint now = job.entry.at;
    const bool stale = f.oldest && *f.oldest < now - bound_.age;
    if (f.skipped > 0 && std::chrono::steady_clock::now() < f.retry_at) {
        note_skip(job.id, f, f.skip_why, false);  // still failing a moment ago: memory keeps it meanwhile
        return;
    }
    if (f.dirty || f.skipped > 0 || f.lines + 1 > bound_.entries || stale) {
        rewrite(job.id, f);
        return;
    }
    if (fault_now()) {
        note_skip(job.id, f, os_error_text(ENOSPC));
        return;
    }
    if (f.fd < 0) f.fd = open_append(path(job.id));
    if (f.fd < 0) {
        note_skip(job.id, f, os_error_text(errno));
        return;
    }
    const off_t before = ::lseek(f.fd, 0, SEEK_END);
    std::string line = compact(history_entry_to_json(job.entry));
    line += '\n';
    if (int err = write_all(f.fd, line); err != 0) {
        // A part of the line would tear the file: cut it off again.
        if (before >= 0 && ::ftruncate(f.fd, before) != 0) f.dirty = true;
        note_skip(job.id, f, os_error_text(err));
        return;
    }
    to_sync.push_back(f.fd);
    ++f.lines;
    if (!f.oldest) f.oldest = job.entry.at;
    f.written = job.seq;
}

void History::rewrite(const std::string& id, FileState& f) {
    if (f.mark_stale) update_mark(id, f);  // the file gets the whole count
    std::deque<Item> items;
    {
        std::lock_guard lock(m_);
        auto it = kept_.find(id);
        if (it == kept_.end()) return;
        // Room for a quarter of the bound before the next rewrite.
        trim_locked(it->second.items, bound_.entries - bound_.entries / 4, now_utc());
        items = it->second.items;  // written out without the lock, which `record` must get at once
    }
    std::string text;
    std::uint64_t last = 0;
    for (const Item& item : items) {
        text += compact(history_entry_to_json(item.entry));
        text += '\n';
        last = std::max(last, item.seq);
    }
    const std::size_t count = items.size();
    std::optional<TimePoint> oldest;
    if (!items.empty()) oldest = items.front().entry.at;
    if (fault_now()) {
        note_skip(id, f, os_error_text(ENOSPC));
        return;
    }
    if (auto r = Store::write_private(path(id), text); !r) {
        note_skip(id, f, r.error().cause.empty() ? r.error().message : r.error().cause);
        return;
    }
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    f.lines = count;
    f.oldest = oldest;
    f.dirty = false;
    f.written = std::max(f.written, last);
    f.skipped = 0;
    f.skip_mark = 0;
    f.mark_stale = false;
}

void History::note_skip(const std::string& id, FileState& f, const std::string& why, bool tried) {
    ++f.skipped;
    f.skip_why = why;
    // While waiting out the pause only the count grows: the note in memory is brought up to date once
    // a batch (`write_batch`), so a full disk adds no work under the lock per entry.
    if (!tried && f.skip_mark != 0) {
        f.mark_stale = true;
        return;
    }
    f.retry_at = std::chrono::steady_clock::now() + bound_.retry;
    f.mark_stale = false;
    std::lock_guard lock(m_);
    auto it = kept_.find(id);
    if (it == kept_.end()) return;
    auto& items = it->second.items;
    if (f.skip_mark != 0 && set_mark_locked(items, f)) return;
    HistoryEntry mark;
    mark.type = HistoryEntry::Type::Skipped;
    mark.at = now_utc();
    mark.count = f.skipped;
    mark.message = skipped_text(f.skipped, why);
    f.skip_mark = ++seq_;
    items.push_back(Item{f.skip_mark, std::move(mark)});
    trim_locked(items, bound_.entries, now_utc());
}

}  // namespace zbc
