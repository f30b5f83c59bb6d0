#pragma once
// The whole at a glance, as the tray shows it: one overall state, a line per connection, and the
// desktop notices due when a connection is cut off, keeps failing or comes back. Read from the
// list_connections answer, so a tray attached to another instance over its socket reads the same.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/tunnels/state.hpp"

namespace zbc {

// Worst first: a connection in trouble outweighs one connecting, which outweighs all connected.
enum class Overall { Empty, Connected, Connecting, Trouble };
std::string_view overall_text(Overall o);  // "empty", "connected", "connecting", "trouble"

struct GlanceItem {
    std::string id;
    std::string name;  // "Head Office database", "Head Office server"
    bool share = false;
    State state = State::Connecting;  // no tunnel status yet counts as connecting
    std::string message;              // the card's explanation, may be empty
};

struct Glance {
    Overall overall = Overall::Empty;
    std::vector<GlanceItem> items;
    // "Zelk Bridge Connect — all connected"
    [[nodiscard]] std::string tooltip() const;
    // "Head Office database — Connected", one per item, in the list's order.
    [[nodiscard]] std::vector<std::string> lines() const;
};

// Entries it cannot read are left out rather than failing the whole.
Glance read_glance(const Json& list);
Overall overall_of(const std::vector<GlanceItem>& items);
// The word a card's chip shows for the state ("Connected", "Sharing", "Cut off", ...).
std::string_view state_words(State s, bool share);

struct Notice {
    std::string id;
    std::string title;  // "Head Office database is cut off"
    std::string body;   // the card's explanation, or a sentence of its own
};

// At most one notice per connection per change of state: a cut-off at once, a failure (an error or
// no connection yet) once it has lasted `fail_after`, and a return only after one of those was told.
class Notices {
public:
    using Clock = std::chrono::steady_clock;
    explicit Notices(std::chrono::milliseconds fail_after) : fail_after_(fail_after) {}

    // The notices this snapshot makes due at `now`.
    std::vector<Notice> update(const Glance& g, Clock::time_point now);
    // When the next failure notice falls due if nothing changes; none when none can.
    [[nodiscard]] std::optional<Clock::time_point> next_due() const;

private:
    enum class Told { Nothing, CutOff, Failing };
    struct Track {
        bool failing = false;
        Clock::time_point failing_since{};
        Told told = Told::Nothing;
    };
    std::chrono::milliseconds fail_after_;
    std::map<std::string, Track> tracks_;
};

}  // namespace zbc
