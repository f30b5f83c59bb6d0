// What the update feed brings from the network: the feed document, its versions and the Base64'd
// minisign signatures. Reading never crashes; a version that reads compares equal to itself and
// consistently with another.
#include "check.hpp"
#include "core/update/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text = zbc::fuzz::bytes(data, size);
    if (auto feed = zbc::parse_feed(text)) {
        ZBC_FUZZ_CHECK(zbc::parse_version(feed->version).has_value(), "a feed that reads has a version");
        for (const auto& [platform, p] : feed->packages) {
            ZBC_FUZZ_CHECK(p.url.starts_with("https://"), "every package is on HTTPS");
            ZBC_FUZZ_CHECK(p.size > 0 && p.size <= zbc::package_ceiling, "every size is possible");
            if (auto minisig = zbc::base64_decode(p.signature)) (void)zbc::parse_signature(*minisig);
        }
    }
    (void)zbc::parse_signature(text);
    (void)zbc::parse_public_key(text);
    // The bytes split in two as versions.
    std::size_t cut = text.find('\n');
    if (cut != std::string_view::npos) {
        auto a = zbc::parse_version(text.substr(0, cut));
        auto b = zbc::parse_version(text.substr(cut + 1));
        if (a) ZBC_FUZZ_CHECK(zbc::compare_versions(*a, *a) == 0, "a version equals itself");
        if (a && b)
            ZBC_FUZZ_CHECK(zbc::compare_versions(*a, *b) == -zbc::compare_versions(*b, *a), "comparison is antisymmetric");
    }
    return 0;
}
