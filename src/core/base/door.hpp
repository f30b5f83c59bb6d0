#pragma once
// The one door through which tests reach inside the real executable: a JSON object in the
// environment variable ZBC_TEST_DOOR, honoured only by builds linked with the test door object.
// Release packages link the closed door, so nothing a user sets can change these values.
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace zbc {

struct DoorSettings {
    std::optional<std::string> update_feed;  // "updateFeed"
    std::optional<std::string> update_key;   // "updateKey"
    std::optional<std::string> ca_file;      // "caFile": an extra CA for HTTPS tests
    std::optional<JsonNode> fault;           // "fault": fault points of the test build
    std::optional<std::string> version;      // "version": the version this run reports (a newer build's stand-in)
};

// The raw text of the door, or none in release builds (defined by door_open.cpp or door_closed.cpp).
std::optional<std::string> door_text();

// Reads the door once: applies its "timings" and keeps its other settings. A malformed door fails.
Result<void> open_door();
const DoorSettings& door();

}  // namespace zbc
