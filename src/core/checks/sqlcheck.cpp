#include "core/checks/sqlcheck.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>


namespace zbc {
namespace {

constexpr std::uint8_t kOptionVersion = 0x00;
constexpr std::uint8_t kOptionsEnd = 0xFF;
constexpr std::size_t kOptionSize = 5;

std::mutex setup_mutex;
SqlSetup setup_override;

}  // namespace

const std::array<std::uint8_t, 47>& prelogin_packet() {
    static constexpr std::array<std::uint8_t, 47> packet{
        0x12, 0x01, 0x00, 0x2F, 0x00, 0x00, 0x01, 0x00,  // header: PRELOGIN, end of message, 47 bytes
        0x00, 0x00, 0x1A, 0x00, 0x06,                    // VERSION at 26, 6 bytes
        0x01, 0x00, 0x20, 0x00, 0x01,                    // ENCRYPTION at 32, 1 byte
        0x02, 0x00, 0x21, 0x00, 0x01,                    // INSTOPT at 33, 1 byte
        0x03, 0x00, 0x22, 0x00, 0x04,                    // THREADID at 34, 4 bytes
        0x04, 0x00, 0x26, 0x00, 0x01,                    // MARS at 38, 1 byte
        0xFF,                                            // end of options
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // VERSION
        0x00,                                            // ENCRYPTION off
        0x00,                                            // INSTOPT: the default instance
        0x00, 0x00, 0x00, 0x00,                          // THREADID
        0x00,                                            // MARS off
    };
    return packet;
}

std::optional<std::string> version_of(std::span<const std::uint8_t> payload) {
    const std::size_t size = payload.size();
    if (size < 5) return std::nullopt;
    for (std::size_t at = 0; at + kOptionSize <= size; at += kOptionSize) {
        std::uint8_t type = payload[at];
        if (type == kOptionsEnd) return std::nullopt;
        std::size_t offset = (static_cast<std::size_t>(payload[at + 1]) << 8) | payload[at + 2];
        std::size_t length = (static_cast<std::size_t>(payload[at + 3]) << 8) | payload[at + 4];
        if (type != kOptionVersion || length < 4 || offset > size - 4) continue;
        unsigned build = (static_cast<unsigned>(payload[offset + 2]) << 8) | payload[offset + 3];
        return fmt::format("{}.{}.{}", payload[offset], payload[offset + 1], build);
    }
    return std::nullopt;
}

std::string product(std::string_view version) {
    std::string_view major = version.substr(0, version.find('.'));
    if (major.size() == 2) {
        static constexpr std::pair<std::string_view, std::string_view> names[] = {
            {"11", "SQL Server 2012"}, {"12", "SQL Server 2014"}, {"13", "SQL Server 2016"}, {"14", "SQL Server 2017"},
            {"15", "SQL Server 2019"}, {"16", "SQL Server 2022"}, {"17", "SQL Server 2025"},
        };
        for (auto [m, name] : names)
            if (m == major) return std::string(name);
    }
    return "SQL Server";
}

Json instance_to_json(const Instance& i) {
    Json j = Json::object();
    j["name"] = i.name;
    j["running"] = i.running;
    j["tcpEnabled"] = i.tcpEnabled;
    j["tcpPort"] = i.tcpPort;
    j["dynamicPort"] = i.dynamicPort;
    return j;
}

std::optional<std::string> run_sql_setup(const std::string& instance, std::uint16_t port) {
    SqlSetup setup;
    {
        std::lock_guard lock(setup_mutex);
        setup = setup_override;
    }
    if (setup) return setup(instance, port);
    return set_up_sql_server(instance, port);
}

void replace_sql_setup(SqlSetup setup) {
    std::lock_guard lock(setup_mutex);
    setup_override = std::move(setup);
}

}  // namespace zbc
