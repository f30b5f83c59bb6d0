// The store under SIGKILL at random points, many times: ZBC_STORE_KILLS kills (default 1000; the full
// proof is ZBC_STORE_KILLS=5000), with a random seed unless ZBC_STORE_SEED is set.
#include <cstdlib>
#include <random>

#include "support/store_crash.hpp"

namespace {

TEST(StoreCrash, ThousandsOfKills) {
    const char* kills = std::getenv("ZBC_STORE_KILLS");
    const char* seed_text = std::getenv("ZBC_STORE_SEED");
    int count = kills != nullptr ? std::atoi(kills) : 1000;
    unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                         : std::random_device{}();
    std::printf("store crash: seed %u (ZBC_STORE_SEED=%u repeats this run)\n", seed, seed);
    zbc::test::kill_loop(count, seed);
}

}  // namespace
