#include "core/base/json.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace zbc {

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", what, line, column); }

JsonNode::JsonNode() = default;

const JsonNode* JsonNode::find(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

std::string_view JsonNode::type_name() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return "boolean";
        case Type::Number: return "number";
        case Type::String: return "string";
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return "value";
}

namespace {

constexpr int max_depth = 128;

// Length of the UTF-8 sequence at `s`, or 0 when it is not a valid one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}


class Parser {
public:
    explicit Parser(std::string_view t) : s_(t) {}

    JsonResult<JsonNode> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (i_ < s_.size()) {
            advance();
            return std::unexpected(here("trailing characters"));
        }
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;

    JsonError here(std::string what) const { return {std::move(what), line_, col_}; }
    void advance() {
        if (s_[i_] == '\n') { ++line_; col_ = 0; } else { ++col_; }
        ++i_;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
    }
    JsonNode finish(JsonNode n) const {
        n.line = line_;
        n.column = col_;
        return n;
    }
    bool literal(std::string_view word) {
        for (char c : word) {
            if (i_ >= s_.size()) return false;
            if (s_[i_] != c) { advance(); return false; }
            advance();
        }
        return true;
    }

    JsonResult<JsonNode> value(int depth) {
        std::size_t start = i_;
        auto v = value_at(depth);
        if (v) {
            v->begin = start;
            v->end = i_;
        }
        return v;
    }

    JsonResult<JsonNode> value_at(int depth) {
        if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing a value"));
        JsonNode n;
        char c = s_[i_];
        switch (c) {
            case 'n':
                if (!literal("null")) return std::unexpected(here(i_ >= s_.size() ? "EOF while parsing a value" : "expected ident"));
                return finish(std::move(n));
            case 't':
            case 'f': {
                bool t = c == 't';
                if (!literal(t ? "true" : "false")) return std::unexpected(here(i_ >= s_.size() ? "EOF while parsing a value" : "expected ident"));
                n.type = JsonNode::Type::Bool;
                n.boolean = t;
                return finish(std::move(n));
            }
            case '"': {
                auto str = string();
                if (!str) return std::unexpected(str.error());
                n.type = JsonNode::Type::String;
                n.text = std::move(*str);
                return finish(std::move(n));
            }
            case '[': return array(depth);
            case '{': return object(depth);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                advance();
                return std::unexpected(here("expected value"));
        }
    }

    JsonResult<JsonNode> number() {
        std::size_t start = i_;
        auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
        if (s_[i_] == '-') advance();
        if (!digit()) return std::unexpected(here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
        if (s_[i_] == '0') {
            advance();
            if (digit()) { advance(); return std::unexpected(here("invalid number")); }
        } else {
            while (digit()) advance();
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            advance();
            if (!digit()) return std::unexpected(here("invalid number"));
            while (digit()) advance();
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            advance();
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
            if (!digit()) return std::unexpected(here("invalid number"));
            while (digit()) advance();
        }
        JsonNode n;
        n.type = JsonNode::Type::Number;
        n.text = std::string(s_.substr(start, i_ - start));
        return finish(std::move(n));
    }

    JsonResult<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing a string"));
            char c = s_[i_];
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::unexpected(here("invalid escape"));
        }
        return v;
    }

    JsonResult<std::string> string() {
        advance();  // opening quote
        std::string out;
        while (true) {
            if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing a string"));
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') { advance(); return out; }
            if (c < 0x20) { advance(); return std::unexpected(here("control character (\\u0000-\\u001F) found while parsing a string")); }
            if (c == '\\') {
                advance();
                if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing a string"));
                char e = s_[i_];
                advance();
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        auto cp = hex4();
                        if (!cp) return std::unexpected(cp.error());
                        std::uint32_t v = *cp;
                        if (v >= 0xDC00 && v <= 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
                        if (v >= 0xD800 && v <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                return std::unexpected(here("unexpected end of hex escape"));
                            advance();
                            advance();
                            auto lo = hex4();
                            if (!lo) return std::unexpected(lo.error());
                            if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
                            v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
                        }
                        append_utf8(out, v);
                        break;
                    }
                    default: return std::unexpected(here("invalid escape"));
                }
                continue;
            }
            std::size_t n = utf8_length(s_, i_);
            if (n == 0) { advance(); return std::unexpected(here("invalid unicode code point")); }
            out.append(s_.substr(i_, n));
            for (std::size_t k = 0; k < n; ++k) { ++i_; }
            ++col_;
        }
    }

    JsonResult<JsonNode> array(int depth) {
        if (depth >= max_depth) { advance(); return std::unexpected(here("recursion limit exceeded")); }
        advance();
        JsonNode n;
        n.type = JsonNode::Type::Array;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') { advance(); return finish(std::move(n)); }
        while (true) {
            skip_ws();
            auto v = value(depth + 1);
            if (!v) return v;
            n.items.push_back(std::move(*v));
            skip_ws();
            if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing a list"));
            char c = s_[i_];
            advance();
            if (c == ']') return finish(std::move(n));
            if (c != ',') return std::unexpected(here("expected `,` or `]`"));
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ']') { advance(); return std::unexpected(here("trailing comma")); }
        }
    }

    JsonResult<JsonNode> object(int depth) {
        if (depth >= max_depth) { advance(); return std::unexpected(here("recursion limit exceeded")); }
        advance();
        JsonNode n;
        n.type = JsonNode::Type::Object;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') { advance(); return finish(std::move(n)); }
        while (true) {
            skip_ws();
            if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing an object"));
            if (s_[i_] != '"') { advance(); return std::unexpected(here("key must be a string")); }
            auto key = string();
            if (!key) return std::unexpected(key.error());
            if (n.find(*key) != nullptr) return std::unexpected(here(fmt::format("duplicate field `{}`", *key)));
            skip_ws();
            if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing an object"));
            if (s_[i_] != ':') { advance(); return std::unexpected(here("expected `:`")); }
            advance();
            skip_ws();
            auto v = value(depth + 1);
            if (!v) return v;
            n.members.emplace_back(std::move(*key), std::move(*v));
            skip_ws();
            if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing an object"));
            char c = s_[i_];
            advance();
            if (c == '}') return finish(std::move(n));
            if (c != ',') return std::unexpected(here("expected `,` or `}`"));
            skip_ws();
            if (i_ < s_.size() && s_[i_] == '}') { advance(); return std::unexpected(here("trailing comma")); }
        }
    }
};

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

JsonResult<JsonNode> parse_json(std::string_view text) { return Parser(text).document(); }

Json to_json(const JsonNode& node) {
    switch (node.type) {
        case JsonNode::Type::Null: return nullptr;
        case JsonNode::Type::Bool: return node.boolean;
        case JsonNode::Type::String: return node.text;
        case JsonNode::Type::Number: {
            const std::string& t = node.text;
            bool integral = t.find_first_of(".eE") == std::string::npos;
            if (integral) {
                errno = 0;
                char* end = nullptr;
                if (t[0] == '-') {
                    long long v = std::strtoll(t.c_str(), &end, 10);
                    if (errno == 0) return v;
                } else {
                    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
                    if (errno == 0) return v;
                }
            }
            return std::strtod(t.c_str(), nullptr);
        }
        case JsonNode::Type::Array: {
            Json a = Json::array();
            for (const auto& item : node.items) a.push_back(to_json(item));
            return a;
        }
        case JsonNode::Type::Object: {
            Json o = Json::object();
            for (const auto& [k, v] : node.members) o[k] = to_json(v);
            return o;
        }
    }
    return nullptr;
}

JsonError wrong_type(const JsonNode& n, std::string_view expected) {
    std::string got;
    switch (n.type) {
        case JsonNode::Type::Null: got = "null"; break;
        case JsonNode::Type::Bool: got = fmt::format("boolean `{}`", n.boolean ? "true" : "false"); break;
        case JsonNode::Type::Number:
            got = n.text.find_first_of(".eE") == std::string::npos ? fmt::format("integer `{}`", n.text)
                                                                  : fmt::format("floating point `{}`", n.text);
            break;
        case JsonNode::Type::String: got = "string"; break;
        case JsonNode::Type::Array: got = "sequence"; break;
        case JsonNode::Type::Object: got = "map"; break;
    }
    return n.error(fmt::format("invalid type: {}, expected {}", got, expected));
}

JsonResult<std::string> read_string(const JsonNode& n) {
    if (n.type != JsonNode::Type::String) return std::unexpected(wrong_type(n, "a string"));
    return n.text;
}

JsonResult<Fields> Fields::of(const JsonNode& node) {
    if (node.type != JsonNode::Type::Object) return std::unexpected(wrong_type(node, "a map"));
    return Fields(&node);
}

JsonError Fields::missing(std::string_view key) const { return node_->error(fmt::format("missing field `{}`", key)); }

JsonResult<const JsonNode*> Fields::required(std::string_view key) const {
    const JsonNode* n = find(key);
    if (n == nullptr) return std::unexpected(missing(key));
    return n;
}

JsonResult<std::string> Fields::string(std::string_view key) const {
    auto n = required(key);
    if (!n) return std::unexpected(n.error());
    return read_string(**n);
}

JsonResult<bool> Fields::boolean(std::string_view key) const {
    auto n = required(key);
    if (!n) return std::unexpected(n.error());
    if ((*n)->type != JsonNode::Type::Bool) return std::unexpected(wrong_type(**n, "a boolean"));
    return (*n)->boolean;
}

JsonResult<std::string> Fields::string_or(std::string_view key, std::string fallback) const {
    const JsonNode* n = find(key);
    if (n == nullptr) return fallback;
    return read_string(*n);
}

JsonResult<bool> Fields::boolean_or(std::string_view key, bool fallback) const {
    const JsonNode* n = find(key);
    if (n == nullptr) return fallback;
    if (n->type != JsonNode::Type::Bool) return std::unexpected(wrong_type(*n, "a boolean"));
    return n->boolean;
}

JsonResult<std::optional<std::string>> Fields::optional_string(std::string_view key) const {
    const JsonNode* n = find(key);
    if (n == nullptr || n->type == JsonNode::Type::Null) return std::optional<std::string>{};
    auto s = read_string(*n);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

JsonResult<long long> Fields::read_integer_range(const JsonNode& n, long double lo, long double hi,
                                                 std::string_view name) {
    if (n.type != JsonNode::Type::Number || n.text.find_first_of(".eE") != std::string::npos)
        return std::unexpected(wrong_type(n, name));
    errno = 0;
    long double v = std::strtold(n.text.c_str(), nullptr);
    if (errno != 0 || v < lo || v > hi || n.text.size() > 21)
        return std::unexpected(n.error(fmt::format("invalid value: integer `{}`, expected {}", n.text, name)));
    return std::strtoll(n.text.c_str(), nullptr, 10);
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_json_string(std::string& out, std::string_view s) {
    // Broken UTF-8 is rare here; the writer's own replacement rules are kept by handing it such text.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += compact(Json(std::string(s)));
            return;
        }
        i += n;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.substr(plain));
    out += '"';
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            // A truncated sequence counts once: skip its continuation bytes.
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && utf8_length(bytes, i) == 0) ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace zbc
