#pragma once
// The bridge simulator (tools/bridge-sim) for tests: its server on free loopback ports, and its admin
// verbs on the same state file while it serves.
#include <optional>
#include <string>
#include <vector>

#include "support/db_servers.hpp"
#include "support/support.hpp"

namespace zbc::test {

class BridgeSim {
public:
    BridgeSim();
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] unsigned short relay_port() const { return relay_port_; }
    // Runs one admin verb ("room", "code", "link", "fault", ...) and gives what it printed, trimmed.
    // A verb the simulator refuses throws.
    std::string admin(const std::vector<std::string>& args);
    // Stops the server (the state file stays for admin verbs).
    void stop() { server_.stop(); }

private:
    TempDir dir_;
    Child server_;
    std::string url_;
    unsigned short relay_port_ = 0;
    int admin_runs_ = 0;
};

}  // namespace zbc::test
