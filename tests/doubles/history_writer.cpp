// Appends state changes to one connection's history for the crash tests, and says what it wrote.
//
//   history-writer <folder> <id>
//
// It goes on from the entries the history holds ("flip N" after "flip N-1"), and after each entry is
// on the disk it prints `written N`, with one write() each, so a SIGKILL loses at most that line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "core/history/history.hpp"

namespace {

void say(const std::string& line) {
    std::string s = line + "\n";
    if (::write(1, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // Far past what a run writes, so every entry stays and the test can count them.
    zbc::History history(argv[1], zbc::HistoryBound{1'000'000, std::chrono::hours(24 * 7)});
    const std::string id = argv[2];
    std::size_t next = history.entries(id).size();
    say(fmt::format("start {}", next));
    for (;; ++next) {
        history.record(id, zbc::HistoryEntry::state_change(zbc::now_utc(), next % 2 ? "connected" : "cutOff",
                                                           fmt::format("flip {}", next)));
        history.flush();
        say(fmt::format("written {}", next));
    }
}
