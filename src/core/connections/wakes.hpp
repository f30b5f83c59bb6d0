#pragma once
// What tells the program that its tunnels may have died unseen: a resume from suspend, or a change of
// this PC's addresses or routes. Per platform in wakes_linux.cpp / wakes_mac.cpp.
#include "core/base/timings.hpp"
#include <memory>

#include "core/runtime/process.hpp"

namespace zbc {

// A descriptor that turns readable when this PC's network addresses or routes change, or an empty
// one where the platform gives none.
UniqueFd open_address_watch();

// The time this PC spent suspended since it started, as far as the clocks tell.
Millis suspended_so_far();

// The login manager's word that this PC woke up, where one runs (on Linux, PrepareForSleep on the system
// bus). Opening it connects and may wait: do it in the blocking pool, then use it on one thread.
class SleepSignal {
public:
    virtual ~SleepSignal() = default;
    // Turns readable when something arrived.
    [[nodiscard]] virtual int fd() const = 0;
    // Handles what arrived; true when it told of a resume.
    virtual bool resumed() = 0;
};

// Null where the platform gives none (no system bus, no login manager library).
std::unique_ptr<SleepSignal> open_sleep_signal();

// Whether a system bus may be there to open, as far as a look at its address tells without waiting:
// where it cannot be, no job is spent on it.
bool sleep_signal_may_exist();

}  // namespace zbc
