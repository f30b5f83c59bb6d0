#pragma once
// The tunnel program's output: cutting its streams into lines, cleaning them, and reading them into
// a state and a message for the user.
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.hpp"
#include "core/tunnels/state.hpp"

namespace zbc {

// Cuts a byte stream into lines. A line ends at a line feed; the line feed and a carriage return just
// before it are not part of it; text left at the end without a line feed is a last line. A line longer
// than `max_line` is cut into lines of at most that length (short of a UTF-8 character cut in two), so
// a stream without line feeds never holds more than that.
class LineCutter {
public:
    static constexpr std::size_t max_line = std::size_t{64} * 1024;

    // Calls `each(std::string_view)` for every line completed by `bytes`.
    template <class F>
    void feed(std::string_view bytes, F&& each) {
        while (!bytes.empty()) {
            auto nl = bytes.find('\n');
            if (nl == std::string_view::npos) {
                hold(bytes, each);
                return;
            }
            if (partial_.empty() && nl <= max_line) {
                each(trim_cr(bytes.substr(0, nl)));
            } else {
                hold(bytes.substr(0, nl), each);
                each(trim_cr(partial_));
                clear();
            }
            bytes.remove_prefix(nl + 1);
        }
    }
    // The end of the stream.
    template <class F>
    void finish(F&& each) {
        if (!partial_.empty()) each(std::string_view(partial_));
        clear();
    }

private:
    static std::string_view trim_cr(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
    // Keeps `bytes` of an unfinished line, giving away each full `max_line` of it as a line.
    template <class F>
    void hold(std::string_view bytes, F&& each) {
        partial_.append(bytes);
        // A carriage return may be the one before the line feed still to come.
        while (partial_.size() > max_line + (partial_.back() == '\r' ? 1 : 0)) {
            std::size_t cut = max_line;
            // Back to the start of a character; a run of continuation bytes longer than one is cut anyway.
            for (std::size_t k = 0; k < 3 && cut > 1 && (static_cast<unsigned char>(partial_[cut]) & 0xC0) == 0x80; ++k)
                --cut;
            if ((static_cast<unsigned char>(partial_[cut]) & 0xC0) == 0x80) cut = max_line;
            each(std::string_view(partial_).substr(0, cut));
            partial_.erase(0, cut);
        }
    }
    void clear() {
        // A rare long line does not keep its memory for the rest of the run.
        if (partial_.capacity() > keep_capacity) std::string().swap(partial_);
        else partial_.clear();
    }
    static constexpr std::size_t keep_capacity = std::size_t{16} * 1024;
    std::string partial_;
};

[[nodiscard]] bool is_utf8(std::string_view bytes);
// Replaces each maximal ill-formed part with U+FFFD, so a stray byte never stops the reading.
[[nodiscard]] std::string repair_utf8(std::string_view bytes);

// Removes terminal colour and cursor sequences: ESC "[" up to and including the first ASCII letter,
// or to the end when none follows. A lone ESC stays.
[[nodiscard]] std::string strip_ansi(std::string_view text);

// A raw output line as it is logged and classified: made valid UTF-8, then stripped of terminal sequences.
[[nodiscard]] std::string clean_line(std::string_view raw);

// Full Unicode lower-casing of UTF-8 text.
[[nodiscard]] std::string lower_text(std::string_view text);

struct Verdict {
    State state;
    std::optional<std::string> message;
    bool operator==(const Verdict&) const = default;
};

// A client connection whose visitor's connections the shared PC does not take: it shows this until
// the visitor starts again or a check through the tunnel passes.
inline constexpr std::string_view shared_pc_silent_text =
    "The shared PC does not answer through the Zelk relay: it may be off, offline or no longer sharing. Ask its "
    "owner to check Zelk Bridge Connect there; this comes back by itself.";

// What a cleaned line of a connection of this kind says; none when it changes nothing.
[[nodiscard]] std::optional<Verdict> classify(const Kind& kind, std::string_view line);

}  // namespace zbc
