// A connection's history on the disk: bounded, read tolerantly after a crash, private, and a full disk
// costs entries of the file, never the program.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/history/history.hpp"
#include "support/store_crash.hpp"
#include "support/support.hpp"

// Checks connection history from three sides: the text form of its entries, the History object
// over a temporary folder, and a writer process killed while appending. The tests share one id and
// build entries with flip, whose number ends up in the message, so a message read back tells which
// entry survived. The usual path is record, then flush or the end of the History, then a read of
// the file itself through read_history_text. That order matters: the file is compared after the
// writer has been made to finish, except in the crash test, where being cut off is the point.
extern char** environ;

namespace zbc::test {
namespace history_test {

constexpr std::string_view id = "a1b2c3d4e5f6";

// Gives the bytes expected on disk for one entry: compact JSON and a newline. Tests tear an entry
// by cutting this string short.
std::string line_of(const HistoryEntry& e) { return compact(history_entry_to_json(e)) + "\n"; }

// Alternates the state by parity, so flip(1) is "connected" and flip(0) is "cutOff", and the
// message carries the number that later checks look for.
HistoryEntry flip(std::size_t n, TimePoint at = now_utc()) {
    return HistoryEntry::state_change(at, n % 2 ? "connected" : "cutOff", fmt::format("flip {}", n));
}

// Counts newlines, so a torn last line is left out. Set against the number of parsed entries, it
// shows whether broken lines remain.
std::size_t lines_in(const fs::path& p) {
    std::string text = read_file(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(HistoryText, EveryWholeEntryReadsAndAnythingElseIsDropped) {
    // 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z; the check entry sits 60 seconds
    // later, which gives the 00:01:00Z in the text compared below.
    const HistoryEntry a = flip(1, TimePoint{} + std::chrono::seconds(1767225600));
    const HistoryEntry b = HistoryEntry::check(TimePoint{} + std::chrono::seconds(1767225660), true, "PostgreSQL",
                                               std::nullopt, 34);
    struct Case {
        const char* name;
        std::string text;
        std::vector<HistoryEntry> want;
    } cases[] = {
        {"whole", line_of(a) + line_of(b), {a, b}},
        {"torn last line", line_of(a) + line_of(b).substr(0, 20), {a}},
        {"torn in the middle", line_of(a).substr(0, 30) + "\n" + line_of(b), {b}},
        {"foreign lines", "not json\n{\"type\":\"state\"}\n\n" + line_of(b) + "[1]\n", {b}},
        {"broken bytes", "\xff\xfe\n" + line_of(a), {a}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_history_text(c.text), c.want);
    }
    // Pins the stored form byte for byte: the key order, an absent problem written as null, the
    // time in UTC and the closing newline.
    EXPECT_EQ(line_of(b), R"({"type":"check","ok":true,"product":"PostgreSQL","problem":null,"rtt_ms":34,)"
                          R"("at":"2026-01-01T00:01:00Z"})"
                          "\n");
}

TEST(History, KeepsEntriesAcrossARestartInAPrivateFileAndForgetsThemWithTheConnection) {
    TempDir dir;
    {
        // The scope ends this History without a flush, so the checks below also rely on its
        // destruction to have written the entries.
        History h(dir.path());
        h.record(std::string(id), flip(0));
        h.record(std::string(id), flip(1));
        h.record("../escape", flip(2));  // never names a file
    }
    const fs::path file = dir / "history-a1b2c3d4e5f6.jsonl";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.jsonl"));

    History again(dir.path());
    auto got = again.entries(std::string(id));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "flip 0");
    EXPECT_EQ(got[1].state, "connected");
    // Since a time: only what came at or after it.
    EXPECT_TRUE(again.entries(std::string(id), now_utc() + std::chrono::seconds(1)).empty());

    again.forget(std::string(id));
    // Flushing after forget lets the removal reach the disk before the file is looked for.
    again.flush();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(again.entries(std::string(id)).empty());
}

TEST(History, ALinkAtItsNameIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path target = dir / "elsewhere";
    write_text(target, "keep\n");
    fs::create_symlink(target, dir / "history-a1b2c3d4e5f6.jsonl");
    {
        History h(dir.path());
        h.record(std::string(id), flip(0));
    }
    // The link's target keeps its text while the name becomes a file of its own. "keep" is no
    // entry and the reader drops it, so the count of 1 below is the flip just recorded.
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_FALSE(fs::is_symlink(dir / "history-a1b2c3d4e5f6.jsonl"));
    EXPECT_EQ(read_history_text(read_file(dir / "history-a1b2c3d4e5f6.jsonl")).size(), 1u);
}

TEST(History, ATornFileReadsAndIsMadeWholeAtTheNextWrite) {
    TempDir dir;
    const fs::path file = dir / "history-a1b2c3d4e5f6.jsonl";
    // Entries start an hour back and sit a millisecond apart, which keeps them in order and in the
    // past.
    const TimePoint start = now_utc() - std::chrono::hours(1);
    // About 10 MB of entries, cut in the middle of the last one as a crash would.
    std::string text;
    std::size_t n = 0;
    while (text.size() < (std::size_t{10} << 20)) text += line_of(flip(n, start + std::chrono::milliseconds(n))), ++n;
    // Seven bytes take the newline and the last six characters of the JSON. n was raised after
    // each line was built, so the torn entry is flip n-1 and the newest whole one is flip n-2.
    text.resize(text.size() - 7);
    write_text(file, text);

    History h(dir.path());
    auto got = h.entries(std::string(id));
    ASSERT_EQ(got.size(), h.bound().entries);
    EXPECT_EQ(got.back().message, fmt::format("flip {}", n - 2));  // the torn one is gone, nothing else

    h.record(std::string(id), flip(n));
    h.flush();
    auto on_disk = read_history_text(read_file(file));
    EXPECT_LE(lines_in(file), h.bound().entries);
    EXPECT_EQ(on_disk.size(), lines_in(file));  // every line whole
    EXPECT_EQ(on_disk.back().message, fmt::format("flip {}", n));
}

TEST(History, OnePastItsBoundOrItsAgeIsTrimmedAtTheNextWrite) {
    TempDir dir;
    const fs::path file = dir / "history-a1b2c3d4e5f6.jsonl";
    const HistoryBound bound{};
    std::string text = line_of(flip(0, now_utc() - bound.age - std::chrono::hours(1)));  // too old
    // Fills the bound exactly, on top of the stale entry. With a bound of 3 the file would hold
    // flips 0 to 3, four lines, so it breaks both the count and the age limit before the next
    // write.
    for (std::size_t i = 1; i <= bound.entries; ++i) text += line_of(flip(i));
    write_text(file, text);
    ASSERT_EQ(lines_in(file), bound.entries + 1);

    History h(dir.path(), bound);
    h.record(std::string(id), flip(bound.entries + 1));
    h.flush();
    auto on_disk = read_history_text(read_file(file));
    EXPECT_LE(on_disk.size(), bound.entries);
    EXPECT_NE(on_disk.front().message, "flip 0");
    EXPECT_EQ(on_disk.back().message, fmt::format("flip {}", bound.entries + 1));
}

TEST(History, AHundredThousandFlipsStayWithinTheBound) {
    TempDir dir;
    History h(dir.path());
    const std::size_t bound = h.bound().entries;
    std::size_t most_kept = 0;
    for (std::size_t i = 0; i < 100'000; ++i) {
        h.record(std::string(id), flip(i));
        // The peak is taken inside the loop, because a look at the end would miss a moment when
        // memory went over the bound.
        most_kept = std::max(most_kept, h.kept(std::string(id)));
    }
    h.flush();
    EXPECT_LE(most_kept, bound);
    const fs::path file = dir / "history-a1b2c3d4e5f6.jsonl";
    EXPECT_LE(lines_in(file), bound);
    auto on_disk = read_history_text(read_file(file));
    ASSERT_FALSE(on_disk.empty());
    EXPECT_EQ(on_disk.back().message, "flip 99999");
    EXPECT_EQ(h.entries(std::string(id)).back().message, "flip 99999");
}

TEST(History, AFullDiskSkipsEntriesOfTheFileAndSaysSo) {
    TempDir dir;
    // Three writes fail as on a full disk; each entry tries again at once.
    History h(dir.path(), HistoryBound{.retry = std::chrono::milliseconds(0)}, 3);
    // A flush after each record gives each entry its own write attempt, which uses up the three
    // failures before flip 3 comes.
    for (std::size_t i = 0; i < 3; ++i) {
        h.record(std::string(id), flip(i));
        h.flush();
    }
    auto during = h.entries(std::string(id));
    auto skipped = std::find_if(during.begin(), during.end(),
                                [](const HistoryEntry& e) { return e.type == HistoryEntry::Type::Skipped; });
    ASSERT_NE(skipped, during.end());
    EXPECT_EQ(skipped->count, 3u);
    EXPECT_NE(skipped->message->find("No space left on device"), std::string::npos) << *skipped->message;

    // Room again: the file takes what memory kept, the note of the skip with it.
    h.record(std::string(id), flip(3));
    h.flush();
    auto on_disk = read_history_text(read_file(dir / "history-a1b2c3d4e5f6.jsonl"));
    EXPECT_EQ(std::count_if(on_disk.begin(), on_disk.end(),
                            [](const HistoryEntry& e) { return e.type == HistoryEntry::Type::Skipped; }),
              1);
    // Five is flips 0 to 3 and the single skip mark: entries that missed the disk were still in
    // memory and are written late.
    EXPECT_EQ(on_disk.size(), 5u);
    EXPECT_EQ(on_disk.back().message, "flip 3");
}

TEST(History, AFullDiskIsTriedAgainOnlyAfterAPause) {
    TempDir dir;
    History h(dir.path(), HistoryBound{.retry = std::chrono::hours(1)}, 1);  // one failure, then room
    for (std::size_t i = 0; i < 50; ++i) h.record(std::string(id), flip(i));
    // Flush does not cut the pause short: there is room after the first failure, yet no file
    // appears because the hour has not passed.
    h.flush();
    auto kept = h.entries(std::string(id));
    auto mark = std::find_if(kept.begin(), kept.end(), [](const HistoryEntry& e) { return e.type == HistoryEntry::Type::Skipped; });
    ASSERT_NE(mark, kept.end());
    EXPECT_EQ(mark->count, 50u);  // one write tried, the rest waited for the pause
    EXPECT_EQ(kept.size(), 51u);         // memory kept every one of them
    EXPECT_FALSE(fs::exists(dir / "history-a1b2c3d4e5f6.jsonl"));
}

// The last entry the history writer double said it wrote ("written N"), if any.
std::optional<std::size_t> last_written(const std::vector<std::string>& lines) {
    // Later lines replace earlier ones, so the last announcement wins. 8 is the length of "written
    // ", which turns "written 12" into 12.
    std::optional<std::size_t> last;
    for (const auto& l : lines)
        if (l.starts_with("written ")) last = std::stoul(l.substr(8));
    return last;
}

TEST(HistoryCrash, AKillWhileAppendingLosesAtMostTheEntryBeingWritten) {
    TempDir dir;
    // A fixed seed repeats the same draws from run to run; a round kills the writer after waiting
    // for 1 to 41 lines of its output.
    std::mt19937 rng(20261231);
    // The number of entries known to be on disk, carried over because the folder and its file stay
    // in place between rounds.
    std::size_t before = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        {
            WriterChild w({double_path("history-writer").string(), dir.path().string(), std::string(id)});
            ASSERT_TRUE(w.wait_lines(1 + std::uniform_int_distribution<std::size_t>(0, 40)(rng))) << "history-writer went quiet";
            w.kill_now();
            // Numbering starts at 0, so "written 12" means 13 entries. Without an announcement the
            // count from the round before stands.
            if (auto last = last_written(w.lines())) before = *last + 1;
        }
        // What the killed writer said it wrote is all there, in order, and the next one reads it.
        History h(dir.path(), HistoryBound{1'000'000, std::chrono::hours(24 * 7)});
        // The bound above is raised to a million entries so that trimming cannot be mistaken for
        // loss.
        auto got = h.entries(std::string(id));
        ASSERT_GE(got.size(), before);
        // One more than announced is allowed, since the kill can fall between the write of an
        // entry and its announcement.
        ASSERT_LE(got.size(), before + 1);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].message, fmt::format("flip {}", i));
        // An unannounced entry counts from here on, so the next round must find it too.
        before = got.size();
    }
}

}  // namespace history_test
}  // namespace zbc::test
