#pragma once
// The live facts of one shared PC, published by its share keeper.
// (Placeholder record until the share keeper lands: the table stays empty.)
#include "bridge.hpp"
#include "json.hpp"

namespace zbc {

struct ShareInfo {
    LinkConfig link;  // the last fetched link configuration
    Json value;
    bool operator==(const ShareInfo&) const = default;
};
inline Json share_info_to_json(const ShareInfo& s) { return s.value; }

}  // namespace zbc
