#pragma once
// The state of one connection's tunnel, as cards, the command line and the doctor show it.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"

namespace zbc {

enum class State { Connecting, Connected, CutOff, Error };
std::string_view state_text(State s);  // "connecting", "connected", "cutOff", "error"

struct Status {
    State state = State::Connecting;
    std::optional<std::string> message;
    TimePoint since{};
    bool operator==(const Status&) const = default;
};
Json status_to_json(const Status& s);

}  // namespace zbc
