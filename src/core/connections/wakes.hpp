#pragma once
// What tells the program that its tunnels may have died unseen: a resume from suspend, or a change of
// this PC's addresses or routes. Per platform in wakes_linux.cpp / wakes_mac.cpp.
#include "core/base/timings.hpp"
#include "core/runtime/process.hpp"

namespace zbc {

// A descriptor that turns readable when this PC's network addresses or routes change, or an empty
// one where the platform gives none.
UniqueFd open_address_watch();

// The time this PC spent suspended since it started, as far as the clocks tell.
Millis suspended_so_far();

}  // namespace zbc
