// One local probe in a process of its own: zbc-probe-once KIND PORT prints the Probe as one JSON line.
#include <cstdio>
#include <string>

#include "core/checks/dbcheck.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zbc-probe-once sqlserver|mysql|postgres|mongodb|tcp PORT\n");
        return 2;
    }
    auto kind = zbc::db_kind_from_text(argv[1]);
    int port = std::atoi(argv[2]);
    if (!kind || port <= 0 || port > 65535) {
        std::fprintf(stderr, "zbc-probe-once: bad kind or port\n");
        return 2;
    }
    zbc::Probe p = zbc::probe(*kind, static_cast<std::uint16_t>(port), zbc::Via::Local);
    std::printf("%s\n", zbc::compact(zbc::probe_to_json(p)).c_str());
    return p.ok ? 0 : 1;
}
