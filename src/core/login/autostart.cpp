#include "core/login/autostart.hpp"

#include <fmt/format.h>

#include "core/surface/commands.hpp"
#include "core/base/identity.hpp"

namespace zbc {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

std::string xml_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

Result<std::string> desktop_exec_argument(const std::string& arg) {
    for (unsigned char c : arg)
        if (c < 0x20 || c == 0x7f)
            return fail(fmt::format("The path {} holds a control character that a start-up entry cannot carry.", arg));
    std::string quoted;
    if (arg.empty() || arg.find_first_of(reserved) != std::string::npos) {
        quoted += '"';
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = arg;
    }
    // Field codes start with %; a literal one is doubled.
    std::string no_codes;
    for (char c : quoted) {
        no_codes += c;
        if (c == '%') no_codes += '%';
    }
    // The string-value escapes are undone before the quoting rules, so each backslash is doubled.
    std::string value;
    for (char c : no_codes) {
        value += c;
        if (c == '\\') value += '\\';
    }
    return value;
}

Result<std::string> desktop_entry_text(const std::filesystem::path& executable) {
    auto exec = desktop_exec_argument(executable.string());
    if (!exec) return fail(exec.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={} --hidden\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        identity::product, identity::description, *exec);
}

std::string launch_agent_text(const std::filesystem::path& executable) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "    <string>--hidden</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n",
        xml_text(identity::app_id), xml_text(executable.string()));
}

void register_autostart_commands(Router& router) {
    // A few hundred bytes of one local file: quick enough for a task thread.
    router.add_task("autostart_is_enabled", {}, [](Args) -> Awaitable<Answer> {
        auto r = autostart_is_enabled();
        if (!r) co_return reject(r.error());
        co_return Json(*r);
    });
    router.add_task("autostart_enable", {}, [](Args) -> Awaitable<Answer> {
        if (auto r = autostart_enable(); !r) co_return reject(r.error());
        co_return Json(nullptr);
    });
    router.add_task("autostart_disable", {}, [](Args) -> Awaitable<Answer> {
        if (auto r = autostart_disable(); !r) co_return reject(r.error());
        co_return Json(nullptr);
    });
}

}  // namespace zbc
