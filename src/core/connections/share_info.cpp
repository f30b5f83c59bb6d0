#include "core/connections/share_info.hpp"

namespace zbc {

Json share_info_to_json(const ShareInfo& s) {
    Json j = Json::object();
    write_link_config(s.link, j);
    j["dbListening"] = s.dbListening;
    j["appListening"] = s.appListening;
    j["database"] = s.database ? probe_to_json(*s.database) : Json(nullptr);
    j["instances"] = Json::array();
    for (const auto& i : s.instances) j["instances"].push_back(instance_to_json(i));
    j["api"] = s.api ? local_to_json(*s.api) : Json(nullptr);
    j["serviceChecks"] = Json::array();
    for (const auto& l : s.serviceChecks) j["serviceChecks"].push_back(local_to_json(l));
    return j;
}

}  // namespace zbc
