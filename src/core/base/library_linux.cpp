#include "core/base/library.hpp"

#include <fmt/format.h>

namespace zbc {

std::vector<std::string> shared_library(std::string_view name, int major) {
    return {fmt::format("lib{}.so.{}", name, major)};
}

}  // namespace zbc
