// The records of the local checks, and this build's stand-in for the checks themselves: every check
// answers that it could not complete, so a share's facts carry no result and nothing is stored.
#include "local_checks.hpp"

#include "core.hpp"

namespace zbc {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

class StandInChecks final : public LocalChecks {
public:
    Result<Probe> probe(DbKind, std::uint16_t, bool) const override { return not_here(); }
    Result<Local> local(std::uint16_t, std::string) const override { return not_here(); }
    Awaitable<Result<Local>> local_https(std::uint16_t, std::string) const override { co_return not_here(); }
    Awaitable<Result<Local>> service(std::uint16_t) const override { co_return not_here(); }
    std::string for_service(std::string_view problem) const override { return std::string(problem); }
    Awaitable<void> check_database(Core, std::string) const override { co_return; }

private:
    static std::unexpected<Error> not_here() { return fail("The local checks are not available in this build."); }
};

}  // namespace

Json probe_to_json(const Probe& p) {
    Json j = Json::object();
    j["ok"] = p.ok;
    j["product"] = or_null(p.product);
    j["version"] = or_null(p.version);
    j["problem"] = or_null(p.problem);
    j["found"] = p.found ? Json(db_kind_text(*p.found)) : Json(nullptr);
    return j;
}

Json instance_to_json(const Instance& i) {
    Json j = Json::object();
    j["name"] = i.name;
    j["running"] = i.running;
    j["tcpEnabled"] = i.tcpEnabled;
    j["tcpPort"] = i.tcpPort;
    j["dynamicPort"] = i.dynamicPort;
    return j;
}

Json local_to_json(const Local& l) {
    Json j = Json::object();
    j["ok"] = l.ok;
    j["status"] = or_null(l.status);
    j["problem"] = or_null(l.problem);
    return j;
}

std::shared_ptr<const LocalChecks> make_local_checks(Runtime&) { return std::make_shared<StandInChecks>(); }

}  // namespace zbc
