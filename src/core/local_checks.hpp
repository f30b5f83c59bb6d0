#pragma once
// The checks a share keeper runs on this PC, and the check of a client connection's database, behind
// one small interface held by Core. The records are what the checks give; dbcheck, sqlcheck and apicheck
// fill the interface in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace zbc {

class Core;

// One database probe.
struct Probe {
    bool ok = false;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> problem;
    std::optional<DbKind> found;
    bool operator==(const Probe&) const = default;
};
Json probe_to_json(const Probe& p);

// One SQL Server instance on this PC.
struct Instance {
    std::string name;
    bool running = false;
    bool tcpEnabled = false;
    std::uint16_t tcpPort = 0;
    std::uint16_t dynamicPort = 0;
    bool operator==(const Instance&) const = default;
};
Json instance_to_json(const Instance& i);

// One local HTTP or HTTPS check.
struct Local {
    bool ok = false;
    std::optional<std::uint16_t> status;
    std::optional<std::string> problem;
    bool operator==(const Local&) const = default;
};
Json local_to_json(const Local& l);

// Every check gives its result, or fails when it could not complete; a caller treats a check that
// throws the same way.
class LocalChecks {
public:
    virtual ~LocalChecks() = default;

    // Blocking: only ever called on a worker thread.
    [[nodiscard]] virtual Result<Probe> probe(DbKind kind, std::uint16_t port, bool through_tunnel) const = 0;
    [[nodiscard]] virtual Result<Local> local(std::uint16_t port, std::string path) const = 0;

    // Tasks on the runtime.
    [[nodiscard]] virtual Awaitable<Result<Local>> local_https(std::uint16_t port, std::string path) const = 0;
    [[nodiscard]] virtual Awaitable<Result<Local>> service(std::uint16_t port) const = 0;

    // A room-API problem text reworded for a published service.
    [[nodiscard]] virtual std::string for_service(std::string_view problem) const = 0;

    // Checks a stored client connection's database, storing and announcing its result as the check
    // does; the client watcher ignores the answer.
    [[nodiscard]] virtual Awaitable<void> check_database(Core core, std::string id) const = 0;
};

// The checks of this build, running their tasks and jobs on `runtime`.
std::shared_ptr<const LocalChecks> make_local_checks(Runtime& runtime);

}  // namespace zbc
