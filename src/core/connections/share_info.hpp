#pragma once
// The live facts of one shared PC, published by its share keeper.
#include <optional>
#include <vector>

#include "core/service/service.hpp"
#include "core/base/json.hpp"
#include "core/connections/local_checks.hpp"

namespace zbc {

struct ShareInfo {
    LinkConfig link;  // the last configuration fetched, configuration text included
    bool dbListening = false;
    bool appListening = false;
    std::optional<Probe> database;
    std::vector<Instance> instances;  // never filled here: the keeper does not look for instances
    std::optional<Local> api;
    std::vector<Local> serviceChecks;
    bool operator==(const ShareInfo&) const = default;
};

// The link's keys ("version" … "services", never "config"), then the facts.
Json share_info_to_json(const ShareInfo& s);

}  // namespace zbc
