#pragma once
// The page's own preferences (its theme, whether it has asked about starting at login), kept by the
// window process in a small file of the data folder. The web engine's local storage was not enough:
// it holds a change in memory for seconds before writing it, and a window ended in that time, or a
// busy machine, lost the choice.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zbc::window {

class PreferenceFile {
public:
    static constexpr std::size_t most_keys = 32;
    static constexpr std::size_t most_key_bytes = 64;
    static constexpr std::size_t most_value_bytes = 1024;
    static constexpr std::size_t most_file_bytes = 64 * 1024;

    using Values = std::map<std::string, std::string>;

    // Reads the file. Missing: empty. Unreadable (not an object of short strings, too long, not a
    // regular file): empty, with the reason, so the page starts with its defaults and the next change
    // writes a good file over it.
    struct Loaded {
        Values values;
        std::string problem;
    };
    static Loaded load(const std::filesystem::path& path);
    static Result<Values> parse(std::string_view text);
    // The values as a JSON object, only ASCII (safe to place in a script as it stands).
    static std::string json(const Values& values);

    explicit PreferenceFile(std::filesystem::path path, Values values = {})
        : path_(std::move(path)), values_(std::move(values)) {}
    [[nodiscard]] const Values& values() const { return values_; }
    // Sets or removes one value and writes the file whole; a key or value past the limits, or one
    // key too many, is refused and nothing changes. A failed write keeps the value for this run (the
    // page shows it already) and the next change writes it again.
    Result<void> set(std::string_view key, std::string_view value);
    Result<void> remove(std::string_view key);

private:
    Result<void> write() const;
    std::filesystem::path path_;
    Values values_;
};

}  // namespace zbc::window
