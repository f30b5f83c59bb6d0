#pragma once
// Database probes and the last check of each client connection.
// (Placeholder record until the probes land: the check table stays empty.)
#include "json.hpp"

namespace zbc {

struct DbCheck {
    Json value;
    bool operator==(const DbCheck&) const = default;
};
inline Json dbcheck_to_json(const DbCheck& c) { return c.value; }

}  // namespace zbc
