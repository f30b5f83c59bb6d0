#include "core/base/library.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <sstream>

#ifndef ZBC_LIBRARY_DIRS
#define ZBC_LIBRARY_DIRS ""
#endif

namespace zbc {

std::vector<std::string> shared_library(std::string_view name, int major) {
    const std::string file = fmt::format("lib{}.{}.dylib", name, major);
    std::vector<std::string> out;
    std::istringstream dirs(ZBC_LIBRARY_DIRS);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::error_code ec;
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / file, ec))
            out.push_back((std::filesystem::path(dir) / file).string());
    }
    out.push_back(file);
    return out;
}

}  // namespace zbc
