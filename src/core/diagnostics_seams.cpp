// Seams for the diagnostics until the probes land: nothing is checked or stored.
#include "core.hpp"

namespace zbc {

Awaitable<Result<DbCheck>> Core::check_database(std::string) const {
    co_return fail("Checking a database is not available in this build.");
}

Awaitable<Result<void>> Core::fix_sql(std::string, std::string) const {
    co_return fail("Setting up SQL Server from here works on Windows only.");
}

Awaitable<Result<Json>> Core::test_api(std::string, std::string, std::string, std::string) const {
    co_return fail("Testing an API is not available in this build.");
}

}  // namespace zbc
