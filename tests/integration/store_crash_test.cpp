// The store under SIGKILL at random points, a few dozen times (tests/slow runs it thousands of times).
#include "support/store_crash.hpp"

namespace store_crash_test {

TEST(StoreCrash, EveryKillLeavesTheOldOrTheNewListAndEveryReportedChange) {
    zbc::test::kill_loop(40, 20261231);
}

}  // namespace store_crash_test
