#pragma once
// Finds the processes a test started that outlive it: every process started while a ProcessTag lives
// inherits its marker in the environment, however deep it sits or whoever adopted it.
#include <string>
#include <vector>

namespace zbc::test {

class ProcessTag {
public:
    ProcessTag();
    ~ProcessTag();
    ProcessTag(const ProcessTag&) = delete;
    ProcessTag& operator=(const ProcessTag&) = delete;
    // "PID COMMAND" of each running process other than this one that carries the marker.
    [[nodiscard]] std::vector<std::string> alive() const;

private:
    std::string entry_;  // NAME=VALUE as it appears in /proc/PID/environ
};

}  // namespace zbc::test
