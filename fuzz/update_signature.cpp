// An update's signature file, as downloaded: read, then checked against a package with the build's key,
// both as the updater does. The key and package are made here from a fixed seed, and their genuine
// signatures (prehashed "ED" and legacy "Ed") are among the seeds. A signature that passes the check
// is one of the genuine ones: the same algorithm, key id, signature and trusted comment (only its
// untrusted comment may differ). The key setting is read the same way.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.hpp"
#include "core/update/updater.hpp"

namespace {

struct Genuine {
    bool prehashed;
    std::array<unsigned char, 64> sig;
};

struct World {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    static constexpr std::array<unsigned char, 8> id{0x5A, 0x42, 0x43, 0x2D, 0x46, 0x55, 0x5A, 0x5A};
    static constexpr std::string_view comment = "timestamp:1767225600\tfile:zelk-bridge-connect-1.2.0.tar.gz\thashed";
    static constexpr std::string_view package = "the package's bytes\n";
    std::filesystem::path file;
    zbc::PublicKey key;
    std::array<Genuine, 2> genuine{};

    World() {
        ZBC_FUZZ_CHECK(sodium_init() >= 0, "libsodium starts");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        std::copy(id.begin(), id.end(), key.id.begin());
        std::copy(pk.begin(), pk.end(), key.key.begin());

        file = std::filesystem::temp_directory_path() / ("zbc-fuzz-package-" + std::to_string(::getpid()));
        std::ofstream(file, std::ios::binary) << package;

        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                           package.size(), nullptr, 0);
        genuine[0].prehashed = true;
        crypto_sign_detached(genuine[0].sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        genuine[1].prehashed = false;
        crypto_sign_detached(genuine[1].sig.data(), nullptr, reinterpret_cast<const unsigned char*>(package.data()),
                             package.size(), sk.data());
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World() {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    World& w = world();
    std::string_view text = zbc::fuzz::bytes(data, size);
    if (auto sig = zbc::parse_signature(text)) {
        if (zbc::verify_file(w.key, *sig, w.file)) {
            bool genuine = false;
            for (const auto& g : w.genuine)
                genuine = genuine || (sig->prehashed == g.prehashed && sig->sig == g.sig);
            ZBC_FUZZ_CHECK(genuine && sig->id == World::id, "only a genuine signature passes");
            ZBC_FUZZ_CHECK(sig->trusted_comment == World::comment, "only the signed trusted comment passes");
        }
    } else {
        ZBC_FUZZ_CHECK(!sig.error().message.empty(), "a refused signature says why");
    }
    if (auto key = zbc::parse_public_key(text)) {
        // A key that reads is the Base64 of a file whose key line holds exactly this key.
        auto file = zbc::base64_decode(text);
        ZBC_FUZZ_CHECK(file.has_value(), "a key that reads is Base64");
    }
    return 0;
}
