#pragma once
// Local ports as a tunnel program's listener on 127.0.0.1 would see them.
#include <cstdint>

namespace zbc {

// Whether a listener could be opened on 127.0.0.1 at `port` now. Opened as listeners normally are
// (SO_REUSEADDR): a recent connection's TIME_WAIT does not hold the port; another listener on
// 127.0.0.1 or 0.0.0.0 still does.
bool port_free(std::uint16_t port);

}  // namespace zbc
