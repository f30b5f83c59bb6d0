// SQL Server's PRELOGIN answer: the payload after its 8-byte header, read for the server's version.
// The version is the first VERSION option (of at least 4 bytes, inside the payload) before the end
// of the options, written as major.minor.build; its release name is always a SQL Server name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "check.hpp"
#include "core/checks/sqlcheck.hpp"

namespace {

// The same rule, written as a walk over the option list.
std::optional<std::string> expected_version(std::span<const std::uint8_t> p) {
    if (p.size() < 5) return std::nullopt;
    for (std::size_t at = 0; at + 5 <= p.size() && p[at] != 0xFF; at += 5) {
        const std::size_t offset = std::size_t{p[at + 1]} * 256 + p[at + 2];
        const std::size_t length = std::size_t{p[at + 3]} * 256 + p[at + 4];
        if (p[at] == 0x00 && length >= 4 && offset + 4 <= p.size())
            return fmt::format("{}.{}.{}", p[offset], p[offset + 1], p[offset + 2] * 256 + p[offset + 3]);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::span<const std::uint8_t> payload(data, size);
    auto version = zbc::version_of(payload);
    ZBC_FUZZ_CHECK(version == expected_version(payload), "the version is the first VERSION option's");
    if (version) {
        std::string name = zbc::product(*version);
        ZBC_FUZZ_CHECK(name == "SQL Server" || name.starts_with("SQL Server 20"), "a release name");
    }
    // The release name of any text the version could be.
    std::string text(zbc::fuzz::bytes(data, size));
    ZBC_FUZZ_CHECK(zbc::product(text).starts_with("SQL Server"), "a release name for any text");
    return 0;
}
