#pragma once
// Strict JSON reading shared by every record, and the writer's fixed formats.
//
// Reading keeps the position of every value so that an error can name the line and column, and it
// never quotes string contents in an error (a record may carry a secret).
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zbc {

using Json = nlohmann::ordered_json;

struct JsonError {
    std::string what;
    std::size_t line = 0;
    std::size_t column = 0;
    // "missing field `port` at line 3 column 5"
    [[nodiscard]] std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

struct JsonNode {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // a string's decoded value, or a number's literal text
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;
    std::size_t line = 0;  // just after the value, as the reader's errors count them
    std::size_t column = 0;
    std::size_t begin = 0;  // the value's bytes in the parsed text: [begin, end)
    std::size_t end = 0;

    // Declared here and defined in json.cpp: clang would otherwise check the members' constructors while
    // std::pair<std::string, JsonNode> is still incomplete, and refuse the type.
    JsonNode();

    [[nodiscard]] const JsonNode* find(std::string_view key) const;
    [[nodiscard]] JsonError error(std::string what) const { return {std::move(what), line, column}; }
    [[nodiscard]] std::string_view type_name() const;
};

// Parses one JSON document. A duplicate key in any object, trailing text, invalid UTF-8 or nesting
// deeper than 128 levels fails.
JsonResult<JsonNode> parse_json(std::string_view text);

// The same document as a generic value (for arguments, results and pass-through objects).
Json to_json(const JsonNode& node);

// Typed access to one object's fields with the reader's error texts.
class Fields {
public:
    static JsonResult<Fields> of(const JsonNode& node);

    [[nodiscard]] const JsonNode& node() const { return *node_; }
    [[nodiscard]] const JsonNode* find(std::string_view key) const { return node_->find(key); }
    [[nodiscard]] JsonError missing(std::string_view key) const;

    [[nodiscard]] JsonResult<const JsonNode*> required(std::string_view key) const;
    [[nodiscard]] JsonResult<std::string> string(std::string_view key) const;
    [[nodiscard]] JsonResult<bool> boolean(std::string_view key) const;
    // Absent gives `fallback`; present must be of the right type (null is a wrong type).
    [[nodiscard]] JsonResult<std::string> string_or(std::string_view key, std::string fallback) const;
    [[nodiscard]] JsonResult<bool> boolean_or(std::string_view key, bool fallback) const;
    // Absent or null gives none.
    [[nodiscard]] JsonResult<std::optional<std::string>> optional_string(std::string_view key) const;

    template <class Int>
    [[nodiscard]] JsonResult<Int> integer(std::string_view key) const {
        auto n = required(key);
        if (!n) return std::unexpected(n.error());
        return read_integer<Int>(**n);
    }
    template <class Int>
    [[nodiscard]] JsonResult<Int> integer_or(std::string_view key, Int fallback) const {
        const JsonNode* n = find(key);
        if (n == nullptr) return fallback;
        return read_integer<Int>(*n);
    }

    template <class Int>
    static JsonResult<Int> read_integer(const JsonNode& n) {
        auto v = read_integer_range(n, static_cast<long double>(std::numeric_limits<Int>::min()),
                                    static_cast<long double>(std::numeric_limits<Int>::max()), integer_name<Int>());
        if (!v) return std::unexpected(v.error());
        return static_cast<Int>(*v);
    }

private:
    explicit Fields(const JsonNode* n) : node_(n) {}
    static JsonResult<long long> read_integer_range(const JsonNode& n, long double lo, long double hi,
                                                    std::string_view name);
    template <class Int>
    static constexpr std::string_view integer_name() {
        if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
        else return "i64";
    }
    const JsonNode* node_;
};

// Reads a string node, or says what it is instead.
JsonResult<std::string> read_string(const JsonNode& n);

// "invalid type: number, expected a string" style text for a node of the wrong type.
JsonError wrong_type(const JsonNode& n, std::string_view expected);

// Two-space pretty text as the files are written ("[]" for an empty array, no final newline).
std::string pretty(const Json& value);
// One-line text, as answers and events are written.
std::string compact(const Json& value);
// Appends `s` as a JSON string: the same bytes compact() writes for it, without building a value.
void append_json_string(std::string& out, std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD so the text can be written as JSON.
std::string valid_utf8(std::string_view bytes);

// Appends code point `cp` (at most 0x10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace zbc
