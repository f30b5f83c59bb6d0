#pragma once
// Failures as values: a display message for the user and, separately, its cause for diagnostics.
#include <expected>
#include <string>
#include <utility>

namespace zbc {

struct Error {
    std::string message;  // what a command rejects with
    std::string cause;    // diagnostics only; never shown by a command
    bool operator==(const Error&) const = default;

    // Wraps this failure in an outer context: the outer text becomes the message.
    [[nodiscard]] Error context(std::string outer) const {
        std::string why = cause.empty() ? message : message + ": " + cause;
        return Error{std::move(outer), std::move(why)};
    }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::string cause = {}) {
    return std::unexpected<Error>(Error{std::move(message), std::move(cause)});
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The operating system's text for an error number, worded one way everywhere: "No such file or
// directory (os error 2)".
std::string os_error_text(int err);

}  // namespace zbc
