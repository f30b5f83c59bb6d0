#pragma once
// The checks a share keeper runs on this PC, and the check of a client connection's database, behind
// one small interface held by Core, so that tests can script them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/checks/apicheck.hpp"
#include "core/checks/dbcheck.hpp"
#include "core/base/error.hpp"
#include "core/runtime/awaitable.hpp"
#include "core/checks/sqlcheck.hpp"
#include "core/store/store.hpp"

namespace zbc {

class Core;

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
