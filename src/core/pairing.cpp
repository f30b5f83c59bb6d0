// Seams for pairing until the service client lands.
#include "core.hpp"

namespace zbc {

Awaitable<Result<Connection>> Core::add_share(std::string) const {
    co_return fail("Adding a shared PC is not available in this build.");
}

Awaitable<Result<Connection>> Core::add_database(std::string, std::uint16_t) const {
    co_return fail("Adding a database connection is not available in this build.");
}

}  // namespace zbc
