// macOS and Linux: setting up an instance is a Windows service's job, so there is nothing to do here.
#include "core/checks/sqlcheck.hpp"

namespace zbc {

std::optional<std::string> set_up_sql_server(const std::string&, std::uint16_t) {
    return "Setting up SQL Server from here works on Windows only.";
}

}  // namespace zbc
