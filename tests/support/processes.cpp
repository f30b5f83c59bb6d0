#include "processes.hpp"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "support.hpp"

namespace zbc::test {
namespace {

constexpr const char* tag_name = "ZBC_TEST_PROCESS_TAG";

}  // namespace

ProcessTag::ProcessTag() {
    std::string value = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    ::setenv(tag_name, value.c_str(), 1);
    entry_ = std::string(tag_name) + "=" + value;
}

ProcessTag::~ProcessTag() { ::unsetenv(tag_name); }

std::vector<std::string> ProcessTag::alive() const {
    std::vector<std::string> found;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        // A zombie's environment reads empty, so only running processes match.
        std::string env = read_file(e.path() / "environ");
        bool tagged = false;
        for (std::size_t at = 0; at < env.size();) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, entry_) == 0) tagged = true;
            at = end + 1;
        }
        if (!tagged) continue;
        std::string cmd = read_file(e.path() / "cmdline");
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        found.push_back(pid + " " + cmd);
    }
    return found;
}

}  // namespace zbc::test
