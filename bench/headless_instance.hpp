#pragma once
// A headless instance of the program over folders of its own, for the benchmarks that talk to its
// console: needs ZBC_EXE and ZBC_STANDIN (the stand-in tunnel program) defined by the build.
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_util.hpp"

namespace zbc::bench {

// Nothing of a run leaves this machine: the service and the update feed are closed loopback ports.
// `door`: more test door settings (a fault point).
inline std::map<std::string, std::string> program_env(unsigned short closed_port, Json door = Json::object()) {
    std::string local = "http://127.0.0.1:" + std::to_string(closed_port);
    door["updateFeed"] = local + "/latest.json";
    return {{"BRIDGE_CONNECT_FRPC", ZBC_STANDIN}, {"BRIDGE_URL", local}, {"ZBC_TEST_DOOR", door.dump()}};
}

// A port on 127.0.0.1 that nothing listens on (bound and released, never listened on).
inline unsigned short closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One headless instance over its own folders with `count` stored connections running `script`.
struct Instance {
    Scratch home;
    std::vector<std::string> env;
    fs::path data;
    std::unique_ptr<Proc> proc;

    Instance(std::size_t count, const std::string& script, Json door = Json::object()) {
        data = seed_connections(home.path(), count, script);
        env = isolated_env(home.path(), program_env(closed_port(), std::move(door)));
        proc = std::make_unique<Proc>(std::vector<std::string>{ZBC_EXE, "--headless"}, env);
    }
    // Sends a request and waits for its answer; gives the answer's line and when it was read.
    std::optional<std::pair<std::string, long long>> call_line(const std::string& id, const std::string& command,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::size_t from = proc->line_count();
        proc->send(Json{{"id", id}, {"command", command}, {"args", Json::object()}}.dump());
        auto hit = proc->wait_line("\"id\":\"" + id + "\"", from, limit);
        if (!hit) return std::nullopt;
        return std::pair{proc->line(hit->first), hit->second};
    }
    // Sends a request and waits for its answer; gives the time from the write to the answer read.
    std::optional<double> call_ms(const std::string& id, const std::string& command,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        long long t = mono_ns();
        auto answer = call_line(id, command, limit);
        if (!answer) return std::nullopt;
        return ms_between(t, answer->second);
    }
};

}  // namespace zbc::bench
