// Linked into test builds only.
#include <cstdlib>

#include "core/base/door.hpp"

namespace zbc {
std::optional<std::string> door_text() {
    const char* v = std::getenv("ZBC_TEST_DOOR");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}
}  // namespace zbc
