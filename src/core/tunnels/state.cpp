#include "core/tunnels/state.hpp"

namespace zbc {

std::string_view state_text(State s) {
    switch (s) {
        case State::Connecting: return "connecting";
        case State::Connected: return "connected";
        case State::CutOff: return "cutOff";
        case State::Error: return "error";
    }
    return "error";
}

Json status_to_json(const Status& s) {
    Json j = Json::object();
    j["state"] = state_text(s.state);
    j["message"] = s.message ? Json(*s.message) : Json(nullptr);
    j["since"] = format_time(s.since);
    return j;
}

}  // namespace zbc
