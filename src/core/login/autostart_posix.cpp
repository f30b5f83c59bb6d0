// Start at login on Linux and macOS: one file in the user's home; off means no file.
#include <fmt/format.h>
#include <system_error>

#include "core/login/autostart.hpp"
#include "core/store/store.hpp"

namespace zbc {

namespace fs = std::filesystem;

Result<void> autostart_enable() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    auto text = autostart_entry_text();
    if (!text) return fail(text.error());
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return fail(fmt::format("create {}", file->parent_path().string()), ec.message());
    return Store::write_private(*file, *text);
}

Result<void> autostart_disable() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) return fail(fmt::format("remove {}", file->string()), ec.message());
    return {};
}

}  // namespace zbc
