#pragma once
// SQL Server specifics: the PRELOGIN request the probe sends, the version in its answer, the release
// name of a version, the record of an instance, and the platform's set-up of an instance.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace zbc {

// Always the same 47 bytes.
const std::array<std::uint8_t, 47>& prelogin_packet();
// The version ("15.0.2000") in a PRELOGIN answer's payload (the bytes after its 8-byte header).
std::optional<std::string> version_of(std::span<const std::uint8_t> payload);
// "SQL Server 2019" for "15.…", "SQL Server" for a major version it does not name.
std::string product(std::string_view version);

struct Instance {
    std::string name;
    bool running = false;
    bool tcpEnabled = false;
    std::uint16_t tcpPort = 0;
    std::uint16_t dynamicPort = 0;
    bool operator==(const Instance&) const = default;
};
Json instance_to_json(const Instance& i);

// The platform's set-up of an instance for remote access on a port: none on success, else the
// text to show. Blocking; runs on the blocking pool. One definition per platform.
std::optional<std::string> set_up_sql_server(const std::string& instance, std::uint16_t port);

// Tests put a stand-in set-up here; an empty function restores the platform's.
using SqlSetup = std::function<std::optional<std::string>(const std::string& instance, std::uint16_t port)>;
void replace_sql_setup(SqlSetup setup);

// The set-up that runs: a test's stand-in when one is put, else the platform's. Blocking.
std::optional<std::string> run_sql_setup(const std::string& instance, std::uint16_t port);

}  // namespace zbc
