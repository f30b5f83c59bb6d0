#pragma once
// Shared by the tunnel tests: stored connections whose script the stand-in tunnel program runs,
// and what the stand-in recorded about each run.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/support.hpp"

namespace zbc::test {

inline fs::path standin() { return double_path("frpc-standin"); }

// The run record of attempt `n` of the script at `config`, once it exists.
inline std::optional<Json> run_record(const fs::path& config, int n) {
    fs::path p = config;
    p += ".run" + std::to_string(n) + ".json";
    if (!fs::exists(p)) return std::nullopt;
    Json j = Json::parse(read_file(p), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

inline int runs(const fs::path& config) {
    int n = 0;
    while (fs::exists(fs::path(config.string() + ".run" + std::to_string(n + 1) + ".json"))) ++n;
    return n;
}

// Alive and not a zombie.
inline bool alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return false;
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// The pids whose parent is `parent`, zombies included.
inline std::vector<int> children_of(int parent) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        if (!std::getline(in, all)) continue;
        auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

inline int count_entries(const std::string& folder) {
    int n = 0;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Each open descriptor of a process with what it points at, one per line, for a failure's message.
inline std::string descriptor_list(int pid) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::pair<int, std::string>> fds;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return "(unreadable)";
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512] = {};
        ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        fds.emplace_back(std::atoi(e->d_name), n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (const auto& [fd, target] : fds) out += std::to_string(fd) + " -> " + target + "\n";
    return out;
}

inline Json client_json(const std::string& id, unsigned short port) {
    return Json{{"id", id},
                {"kind", {{"type", "database"}, {"port", port}, {"db", "mysql"}}},
                {"customerName", "Head Office"},
                {"pcName", "SERVER-1"},
                {"server", "relay.example"},
                {"createdAt", "2026-01-01T00:00:00Z"}};
}

inline Json share_json(const std::string& id) {
    return Json{{"id", id},
                {"kind", {{"type", "share"}, {"user", "room-user"}}},
                {"customerName", "Head Office"},
                {"pcName", "SERVER-1"},
                {"server", "relay.example"},
                {"createdAt", "2026-01-01T00:00:00Z"}};
}

// Writes connections.json and each connection's script into a data folder.
inline void store_connections(const fs::path& data, const std::vector<std::pair<Json, std::string>>& list) {
    fs::create_directories(data);
    Json all = Json::array();
    for (const auto& [c, script] : list) {
        all.push_back(c);
        write_file(data / ("frpc-" + c["id"].get<std::string>() + ".toml"), script);
    }
    write_file(data / "connections.json", all.dump(2));
}

}  // namespace zbc::test
