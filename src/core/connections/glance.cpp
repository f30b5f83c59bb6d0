#include "core/connections/glance.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/base/identity.hpp"

namespace zbc {

namespace {

constexpr std::string_view dash = " \u2014 ";

std::optional<State> state_of(std::string_view t) {
    for (State s : {State::Connecting, State::Connected, State::CutOff, State::Error})
        if (state_text(s) == t) return s;
    return std::nullopt;
}

std::string string_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view overall_text(Overall o) {
    switch (o) {
        case Overall::Empty: return "empty";
        case Overall::Connected: return "connected";
        case Overall::Connecting: return "connecting";
        case Overall::Trouble: return "trouble";
    }
    return "trouble";
}

std::string_view state_words(State s, bool share) {
    switch (s) {
        case State::Connecting: return "Connecting\u2026";
        case State::Connected: return share ? "Sharing" : "Connected";
        case State::CutOff: return share ? "Stopped" : "Cut off";
        case State::Error: return "Not connected";
    }
    return "Not connected";
}

Overall overall_of(const std::vector<GlanceItem>& items) {
    if (items.empty()) return Overall::Empty;
    Overall o = Overall::Connected;
    for (const auto& i : items) {
        if (i.state == State::CutOff || i.state == State::Error) return Overall::Trouble;
        if (i.state == State::Connecting) o = Overall::Connecting;
    }
    return o;
}

Glance read_glance(const Json& list) {
    Glance g;
    if (!list.is_array()) return g;
    for (const auto& v : list) {
        if (!v.is_object()) continue;
        GlanceItem item;
        item.id = string_at(v, "id");
        if (item.id.empty()) continue;
        auto kind = v.find("kind");
        item.share = kind != v.end() && kind->is_object() && string_at(*kind, "type") == "share";
        std::string customer = string_at(v, "customerName");
        if (customer.empty()) customer = "A connection";
        item.name = fmt::format("{} {}", customer, item.share ? "server" : "database");
        auto status = v.find("status");
        if (status != v.end() && status->is_object()) {
            item.state = state_of(string_at(*status, "state")).value_or(State::Connecting);
            item.message = string_at(*status, "message");
        }
        g.items.push_back(std::move(item));
    }
    g.overall = overall_of(g.items);
    return g;
}

std::string Glance::tooltip() const {
    std::string state;
    switch (overall) {
        case Overall::Empty: state = "nothing set up"; break;
        case Overall::Connected: state = "all connected"; break;
        case Overall::Connecting: state = "connecting"; break;
        case Overall::Trouble: {
            auto cut = std::count_if(items.begin(), items.end(), [](const auto& i) { return i.state == State::CutOff; });
            auto err = std::count_if(items.begin(), items.end(), [](const auto& i) { return i.state == State::Error; });
            std::string_view what = err == 0 ? "cut off" : cut == 0 ? "not connected" : "cut off or not connected";
            state = fmt::format("{} of {} {}", cut + err, items.size(), what);
            break;
        }
    }
    return fmt::format("{}{}{}", identity::product, dash, state);
}

std::vector<std::string> Glance::lines() const {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(fmt::format("{}{}{}", i.name, dash, state_words(i.state, i.share)));
    return out;
}

std::vector<Notice> Notices::update(const Glance& g, Clock::time_point now) {
    std::vector<Notice> out;
    std::map<std::string, Track> next;
    for (const auto& item : g.items) {
        auto found = tracks_.find(item.id);
        Track t = found != tracks_.end() ? found->second : Track{};
        switch (item.state) {
            case State::CutOff:
                t.failing = false;
                if (t.told != Told::CutOff) {
                    out.push_back({item.id, fmt::format("{} {}", item.name, item.share ? "has stopped" : "is cut off"),
                                   item.message});
                    t.told = Told::CutOff;
                }
                break;
            case State::Connected:
                t.failing = false;
                if (t.told != Told::Nothing) {
                    out.push_back({item.id,
                                   fmt::format("{} {}", item.name, item.share ? "is sharing again" : "is connected again"),
                                   ""});
                    t.told = Told::Nothing;
                }
                break;
            case State::Connecting:
            case State::Error:
                if (!t.failing) {
                    t.failing = true;
                    t.failing_since = now;
                }
                if (t.told != Told::Failing && now - t.failing_since >= fail_after_) {
                    out.push_back({item.id, fmt::format("{} is not connected", item.name),
                                   item.message.empty() ? fmt::format("{} keeps trying.", identity::product)
                                                        : item.message});
                    t.told = Told::Failing;
                }
                break;
        }
        next.emplace(item.id, std::move(t));
    }
    // Removed connections are forgotten.
    tracks_ = std::move(next);
    return out;
}

std::optional<Notices::Clock::time_point> Notices::next_due() const {
    std::optional<Clock::time_point> due;
    for (const auto& [id, t] : tracks_) {
        if (!t.failing || t.told == Told::Failing) continue;
        auto at = t.failing_since + fail_after_;
        if (!due || at < *due) due = at;
    }
    return due;
}

}  // namespace zbc
