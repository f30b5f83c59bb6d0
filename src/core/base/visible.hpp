#pragma once
// Text from elsewhere (the service, the store, the instance) as the command line and the doctor print
// it to a terminal.
#include <cstddef>
#include <string>
#include <string_view>

namespace zbc {

// `text` with every control character written as a visible escape: C0 and DEL as "\x1b", C1 as
// "\u009b", and every byte that is not part of valid UTF-8 as "\xff". So a name cannot retitle the
// terminal, move its cursor or clear its screen. Other text, backslashes included, is left as it is.
[[nodiscard]] std::string visible(std::string_view text);

// The columns a terminal gives `text`: two for East Asian wide characters and most emoji, none for
// combining marks and invisible format characters, one for the rest. Controls and broken bytes count
// as wide as the escapes visible() writes for them, so the result holds for text before or after it.
[[nodiscard]] std::size_t display_width(std::string_view text);

}  // namespace zbc
