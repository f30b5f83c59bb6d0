// The connections file: any text either reads or fails with a position; a list that reads is written
// back, and that text reads again to the same list and writes to the same text.
#include "check.hpp"
#include "core/store/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto list = zbc::read_connections(zbc::fuzz::bytes(data, size));
    if (!list) {
        ZBC_FUZZ_CHECK(!list.error().text().empty(), "a refusal says why");
        return 0;
    }
    std::string written = zbc::connections_text(*list);
    auto again = zbc::read_connections(written);
    ZBC_FUZZ_CHECK(again.has_value(), "what the store writes it reads again");
    ZBC_FUZZ_CHECK(*again == *list, "the same connections come back");
    ZBC_FUZZ_CHECK(zbc::connections_text(*again) == written, "and are written to the same text");
    ZBC_FUZZ_CHECK(list->empty() == (written == "[]"), "an empty list is written as []");
    return 0;
}
