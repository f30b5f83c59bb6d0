#pragma once
// Runs a program to its end and keeps what it printed; the environment of a Headless instance's home
// for running the command line against it; and the bridge simulator, started and stopped by a test.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/db_servers.hpp"
#include "support/support.hpp"

namespace zbc::test {

struct Ran {
    int status = -1;  // the exit status, or -1 when it did not exit
    std::string out;
    std::string err;
};

// `argv` with this process's environment changed by `env` (an empty value removes a variable; proxy
// variables are always removed), standard input the null device.
Ran run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// HOME and the XDG folders of `home`, as Headless sets them.
std::map<std::string, std::string> home_env(const fs::path& home);

// zelk-bridge-sim serving on 127.0.0.1, with its state in a folder of its own.
class BridgeSim {
public:
    struct Options {
        bool https = false;  // a certificate it makes for 127.0.0.1; ca() is its CA
    };
    BridgeSim() : BridgeSim(Options{}) {}
    explicit BridgeSim(Options options);

    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] unsigned short relay_port() const { return relay_port_; }
    [[nodiscard]] fs::path ca() const { return dir_ / "certs" / "ca.crt"; }
    // Runs one admin verb ("room", "code", "link", ...) on the state file; gives its output, trimmed.
    std::string admin(std::vector<std::string> args);
    // Ends the server (its state stays).
    void stop() { server_.reset(); }

    static fs::path program();

private:
    TempDir dir_;
    std::optional<ServerProcess> server_;
    std::string url_;
    unsigned short relay_port_ = 0;
};

}  // namespace zbc::test
