// Linked into release builds: the test door does not exist there.
#include "core/base/door.hpp"

namespace zbc {
std::optional<std::string> door_text() { return std::nullopt; }
}  // namespace zbc
