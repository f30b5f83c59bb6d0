#pragma once
// Self-update: the state the window reads, the background loop, and the program's own updater
// facility (a signed HTTPS feed, a checked download, an atomic install and a restart by exec).
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/update/install.hpp"
#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/timefmt.hpp"

namespace zbc {

class Core;
class Router;
using Notify = std::function<void()>;

// What the window shows about updates.
// How this copy gets new versions: it updates itself (an installed bundle), or it is a build tree, or a
// system package that the package manager updates.
enum class UpdateSource { Self, Build, Package };
// "self", "build", "package".
std::string_view update_source_text(UpdateSource s);
// Judged from the running executable: a bundle updates itself; one with the package's desktop entry
// in its prefix (not /usr/local) came from a package; anything else is a build.
UpdateSource update_source_of(const std::filesystem::path& executable);

struct UpdateState {
    std::string version;
    bool checking = false;
    std::optional<std::string> installing;
    std::optional<std::string> message;
    std::optional<TimePoint> checked_at;
    UpdateSource source = UpdateSource::Self;
    bool operator==(const UpdateState&) const = default;
};
Json update_state_to_json(const UpdateState& s);

// The one UpdateState behind its lock. Every change is announced once, after the lock is released.
class Updates {
public:
    Updates(std::string version, Notify notify, UpdateSource source = UpdateSource::Self) : notify_(std::move(notify)) {
        state_.version = std::move(version);
        state_.source = source;
    }
    [[nodiscard]] UpdateState get() const;
    void set(const std::function<void(UpdateState&)>& change);

private:
    mutable std::mutex m_;
    UpdateState state_;
    Notify notify_;
};

// The outcome of one check: "Up to date." is the only one that is not a failure.
struct Outcome {
    bool failed = false;
    std::string text;
};
inline constexpr std::string_view up_to_date = "Up to date.";
// The outcome where this copy is no bundle, so never updates itself.
inline constexpr std::string_view from_a_build = "Updates come with a new build.";
inline constexpr std::string_view from_a_package = "Updates come from your package manager.";

// ---- Versions: Semantic Versioning 2.0.0 ----

struct Version {
    std::string major, minor, patch;  // decimal digits without leading zeros
    std::vector<std::string> pre;     // pre-release identifiers; build metadata is dropped
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: <0, 0 or >0.
int compare_versions(const Version& a, const Version& b);

// ---- The feed ----

struct Package {
    std::string url;
    std::uint64_t size = 0;
    std::string signature;  // Base64 of the whole .minisig file
};

struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, Package> packages;  // keyed by platform, e.g. "linux-x86_64"
};

inline constexpr std::size_t feed_limit = std::size_t{1024} * 1024;
inline constexpr std::uint64_t package_ceiling = 512ull * 1024 * 1024;

Result<Feed> parse_feed(std::string_view text);

// ---- Signatures: minisign's format, checked with libsodium ----

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};
// `setting` is the Base64 of a whole minisign public key file (its comment line and key line).
Result<PublicKey> parse_public_key(std::string_view setting);

struct Signature {
    bool prehashed = true;  // "ED": over the file's BLAKE2b-512; "Ed": over the file itself
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 64> sig{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global{};
};
// `text` is the .minisig file itself.
Result<Signature> parse_signature(std::string_view text);
// The key id, the file's signature and the global signature over signature and trusted comment.
Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

std::optional<std::string> base64_decode(std::string_view text);

// ---- Downloads ----

struct FetchOptions {
    std::optional<std::string> ca_file;
    Millis total{0};
    const std::atomic<bool>* stop = nullptr;  // ends a transfer early (the program is exiting)
};
// HTTPS only, certificates checked, at most `limit` bytes.
Result<std::string> fetch_text(const std::string& url, std::size_t limit, const FetchOptions& options);
// Writes exactly `size` bytes to `file` (created 0600); a body of another length fails.
Result<void> fetch_file(const std::string& url, std::uint64_t size, const std::filesystem::path& file,
                        const FetchOptions& options);

// ---- Settings and the facility ----

struct UpdateSettings {
    std::string feed_url;
    std::string public_key;
    std::optional<std::string> ca_file;
    std::filesystem::path executable;  // the running executable, taken before anything moves
    std::vector<std::string> arguments;  // the original arguments, for the restart
    std::string windows_install_mode;    // "passive"; kept for a Windows form
};
// The build settings, overridden through the test door in test builds.
UpdateSettings update_settings();
// Remembers the original arguments (argv[1..]) for the restart.
void set_launch_arguments(std::vector<std::string> args);

// What `run` stops and starts around an install.
struct Tunnels {
    std::function<Awaitable<void>()> stop_all;
    std::function<void()> start_all;
};
Tunnels core_tunnels(const Core& core);

class SelfUpdate {
public:
    SelfUpdate(Runtime& runtime, std::shared_ptr<Updates> updates, UpdateSettings settings,
               std::optional<Tunnels> tunnels);

    // One whole check: the state before and after, and the outcome.
    [[nodiscard]] Awaitable<Outcome> check_and_install() const;
    // Check, download, install and restart; returns only when no restart happened.
    [[nodiscard]] Awaitable<Outcome> run() const;
    // The background loop: the first delay, then a check every period from the end of the last.
    Task spawn() const;
    // Ends transfers under way; called by the exit handler.
    void stop() const;
    // Called just before the exec of a restart (flush output, end the window), given the arguments
    // the new version gets, which a hook may change (the desktop carries whether its window shows).
    using RestartHook = std::function<void(std::vector<std::string>& arguments)>;
    void on_restart(RestartHook hook) const;

    [[nodiscard]] const std::shared_ptr<Updates>& updates() const;

private:
    struct Shared;
    struct EndRound;
    static Awaitable<Outcome> install_update(std::shared_ptr<Shared> s, PublicKey key, install::Bundle bundle,
                                             std::string version, Package package,
                                             std::shared_ptr<EndRound> hold);
    static Result<void> restart(Shared& s, const install::Bundle& bundle);
    std::shared_ptr<Shared> shared_;
};

// update_state (synchronous) and check_updates (task).
void register_update_commands(Router& router, const SelfUpdate& update);

}  // namespace zbc
