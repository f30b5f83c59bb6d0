#include "bridge_sim.hpp"

#include <stdexcept>

namespace zbc::test {
namespace {

fs::path sim_program() { return program().parent_path().parent_path() / "tools" / "zelk-bridge-sim"; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

BridgeSim::BridgeSim() {
    const fs::path log = dir_ / "serve.log";
    server_ = Child({sim_program().string(), (dir_ / "sim.json").string(), "serve"}, log);
    // Its first line names both ports: "http://127.0.0.1:PORT relay PORT".
    if (!eventually([&] { return read_file(log).find('\n') != std::string::npos || !server_.alive(); }) || !server_.alive())
        throw std::runtime_error("the bridge simulator did not start: " + read_file(log));
    std::string line = read_file(log);
    line = line.substr(0, line.find('\n'));
    url_ = line.substr(0, line.find(' '));
    relay_port_ = static_cast<unsigned short>(std::stoul(line.substr(line.rfind(' ') + 1)));
}

std::string BridgeSim::admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv{sim_program().string(), (dir_ / "sim.json").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = dir_ / ("admin-" + std::to_string(++admin_runs_) + ".log");
    int status = run(argv, log);
    std::string out = trimmed(read_file(log));
    if (status != 0) throw std::runtime_error("zelk-bridge-sim " + args.at(0) + " failed: " + out);
    return out;
}

}  // namespace zbc::test
