#include "core/connections/wakes.hpp"

#include <time.h>

namespace zbc {

// On paper: nw_path_monitor (Network framework) gives path changes; IORegisterForSystemPower gives
// the wake. Until then, the clock comparison below alone notices a resume.
UniqueFd open_address_watch() { return UniqueFd(); }
std::unique_ptr<SleepSignal> open_sleep_signal() { return nullptr; }
bool sleep_signal_may_exist() { return false; }

// The uptime clock stops during sleep and the monotonic raw one does not.
Millis suspended_so_far() {
    auto ms = [](clockid_t id) {
        timespec t{};
        ::clock_gettime(id, &t);
        return Millis{t.tv_sec * 1000 + t.tv_nsec / 1'000'000};
    };
    return ms(CLOCK_MONOTONIC) - ms(CLOCK_UPTIME_RAW);
}

}  // namespace zbc
