#pragma once
// A property that failed is a finding: say which and abort, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define ZBC_FUZZ_CHECK(cond, what)                                                            \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace zbc::fuzz {
inline std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
}  // namespace zbc::fuzz
