#include "core/base/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace zbc {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace zbc
