/*
 * Turns a command line into one printed answer and an exit status. run_cli finds the first word in
 * cli_commands, sorts the rest into flags and positionals, sends a JSON request through
 * ask_instance and prints the reply as raw text, dumped JSON or plain sentences. Two commands ask
 * the instance something beforehand: add-database without a port, and remove. Launches and help
 * take other ways in, read_launch and run_help, which share the same constant tables for listings
 * and typo hints. Answers go to standard output and errors to standard error, and text from
 * arguments or the instance passes through visible() wherever it is printed for a person.
 */
#include "core/app/cli.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <span>

#include "core/base/ascii.hpp"
#include "core/base/identity.hpp"
#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"
#include "core/base/visible.hpp"
#include "core/connections/core.hpp"
#include "core/doctor/doctor.hpp"
#include "core/instance/client.hpp"

namespace zbc {
namespace {

// One row of a command table. The views point at string literals, so a Form, or a word taken from
// it, can be kept after the container that handed it out is gone.
struct Form {
    std::string_view word;
    std::string_view usage;  // after the word
    std::string_view what;
};

// A row here is enough for a word to be accepted, listed in the help and suggested after a typo,
// but not to give it a request of its own: run_cli and print_human branch on the word, and both
// treat one they do not name as `check`.
constexpr std::array cli_commands{
    Form{"list", "[--json]", "List the connections of the running instance."},
    Form{"status", "[--json]", "List the connections with their tunnel states and messages."},
    Form{"add-share", "CODE [--json]", "Activate a server code: share this PC's database."},
    Form{"add-database", "CODE [--port N] [--json]",
         "Redeem a client code: reach a shared database at 127.0.0.1:N (a free port without --port)."},
    Form{"remove", "ID [--json]", "Remove a connection and stop its tunnel."},
    Form{"reconnect", "ID [--json]", "Restart a connection's tunnel now."},
    Form{"check", "ID [--json]", "Check that a database connection reaches its database."},
    Form{"history", "ID [--since 1h] [--json]",
         "Show a connection's state changes and database checks of the last 7 days (--since: 30m, 1h, 7d or an "
         "RFC 3339 time)."},
};

// The words that are not for a running instance; their own modules read their arguments.
constexpr std::array other_commands{
    Form{"doctor", "[--json] [--bundle FILE]",
         "Check each hop to the databases and name the first that fails."},
    Form{"help", "[COMMAND]", "Print this help, or the usage of one command."},
};

// Flags that belong after a command, never to a launch.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> command_flags{{
    {"--json", "list --json"},
    {"--since", "history ID --since 1h"},
    {"--port", "add-database CODE --port 14333"},
    {"--bundle", "doctor --bundle FILE"},
}};

// Searches cli_commands alone, so `doctor` and `help` give null here and have to be handled by the
// caller. The pointer is into the constant table and stays valid for the whole run.
const Form* find_form(std::string_view word) {
    for (const auto& s : cli_commands)
        if (s.word == word) return &s;
    return nullptr;
}

// The stream is a parameter because the same text is an answer after --help, on standard output,
// and part of an error in usage_error, on standard error.
void print_usage(const Form& s, std::ostream& out) {
    out << "Usage: " << identity::package << ' ' << s.word << ' ' << s.usage << "\n\n" << s.what << "\n\n"
        << "Talks to the running " << identity::product << " (desktop or --headless).\n"
        << "  --json  print the instance's raw JSON result\n"
        << "  --help  print this help\n"
        << "Exit status: 0 done, 1 refused by the instance (or, for check, the database did not answer),\n"
        << "2 usage error, 3 no running instance.\n";
}

// `why` often quotes what the user typed, so it is escaped here and callers pass it raw. That is
// the opposite of launch_error, whose callers escape.
int usage_error(const Form& s, std::string_view why) {
    std::cerr << identity::package << ' ' << s.word << ": " << visible(why) << '\n';
    print_usage(s, std::cerr);
    return cli_usage;
}

// Gives one field as text for printing. A missing field, a null and a value that is no object all
// become "", which callers read as absent; a string comes without its quotes, and anything else as
// its JSON, so a port of 14333 becomes "14333".
std::string text_of(const Json& j, std::string_view key) {
    if (!j.is_object()) return "";
    auto it = j.find(std::string(key));
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string kind_text(const Json& c) {
    const Json* k = c.contains("kind") ? &c["kind"] : nullptr;
    if (k == nullptr || !k->is_object()) return "";
    if (text_of(*k, "type") == "database") return fmt::format("database 127.0.0.1:{}", text_of(*k, "port"));
    return "share";
}

// Builds all six columns for both commands and leaves the choice to the printing: `list` draws the
// first four, `status` all of them. Anything but a non-empty array is reported as no connections.
void print_table(const Json& list, bool with_state) {
    if (!list.is_array() || list.empty()) {
        std::cout << "No connections.\n";
        return;
    }
    std::vector<std::array<std::string, 6>> rows;
    rows.push_back({"ID", "KIND", "CUSTOMER", "PC", "STATE", "MESSAGE"});
    for (const auto& c : list) {
        // A connection without a status object is shown as "stopped" with no message.
        const Json st = c.contains("status") ? c["status"] : Json(nullptr);
        rows.push_back({text_of(c, "id"), kind_text(c), text_of(c, "customerName"), text_of(c, "pcName"),
                        st.is_object() ? text_of(st, "state") : "stopped", st.is_object() ? text_of(st, "message") : ""});
        // Escaped before the widths are measured, since escaping can change how many columns a
        // cell takes; measuring the raw text would put the columns out of line.
        for (auto& cell : rows.back()) cell = visible(cell);
    }
    std::size_t cols = with_state ? 6 : 4;
    std::array<std::size_t, 6> width{};
    for (const auto& r : rows)
        for (std::size_t i = 0; i < cols; ++i) width[i] = std::max(width[i], display_width(r[i]));
    // Padded by the columns a terminal draws, not by bytes: names in any script line up.
    for (const auto& r : rows) {
        std::string out;
        for (std::size_t i = 0; i < cols; ++i) {
            out += r[i];
            // Two spaces follow the widest cell of a column: with a width of 4, a cell of 2
            // columns gets 4 - 2 + 2 = 4. The last column gets no padding, and spaces left by
            // empty cells at the end of a row are then cut off.
            if (i + 1 < cols) out += std::string(width[i] - display_width(r[i]) + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::cout << out << '\n';
    }
}

// Declared ahead because print_human sends `history` to it, while its definition stands after the
// helpers that word an event.
void print_history(const Json& list);

// True only for a boolean true in "ok". A missing field, a number or a string counts as a failed
// check, so a malformed reply cannot end in exit status 0.
bool checked_ok(const Json& result) {
    if (!result.is_object()) return false;
    auto it = result.find("ok");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

// Prints a successful reply in words; refusals have already been handled by run_cli. The branches
// for remove and reconnect read pos[0], which exists because run_cli insists on exactly one
// positional for them.
void print_human(const Form& s, const Json& result, const std::vector<std::string>& pos) {
    if (s.word == "list" || s.word == "status") return print_table(result, s.word == "status");
    if (s.word == "history") return print_history(result);
    if (s.word == "add-share" || s.word == "add-database") {
        std::string id = text_of(result, "id");
        // The id is taken from the top level of the result if it is there, else from a nested
        // "connection" object. With neither, the sentence is printed without an id.
        if (id.empty() && result.is_object() && result.contains("connection")) id = text_of(result["connection"], "id");
        std::cout << (s.word == "add-share" ? "Share added" : "Database connection added");
        if (!id.empty()) std::cout << ": " << visible(id);
        std::cout << ".\n";
        // What the user came for: where their programs now find the database.
        const Json* kind = result.is_object() && result.contains("kind") ? &result["kind"] : nullptr;
        if (s.word == "add-database" && kind != nullptr && !text_of(*kind, "port").empty())
            std::cout << "Connect to 127.0.0.1:" << visible(text_of(*kind, "port")) << " from this PC.\n";
        return;
    }
    if (s.word == "remove") {
        std::cout << "Removed " << visible(pos[0]) << ".\n";
        return;
    }
    if (s.word == "reconnect") {
        std::cout << "Reconnecting " << visible(pos[0]) << ".\n";
        return;
    }
    // check: one sentence, as the window says it.
    if (checked_ok(result)) {
        std::string product = text_of(result, "product");
        std::cout << "The server's " << (product.empty() ? "database" : visible(product)) << " answered.\n";
    } else {
        std::string problem = text_of(result, "problem");
        std::cout << (problem.empty() ? "The database did not answer." : visible(problem)) << '\n';
    }
}

// Words the EVENT column. A state event shows the state itself, a check shows its outcome, and an
// event of another type shows its type name, so it still gets a readable row.
std::string event_text(const Json& e) {
    const std::string type = text_of(e, "type");
    if (type == "state") {
        const std::string state = text_of(e, "state");
        return state == "cutOff" ? "cut off" : state;
    }
    if (type == "check") return checked_ok(e) ? "check ok" : "check failed";
    return type;
}

// Words the DETAIL column. A good check with rtt_ms 12 and no product reads "The database answered
// in 12 ms"; without rtt_ms the time is left out. A failed check gives its problem, and other
// events their message.
std::string detail_text(const Json& e) {
    const std::string type = text_of(e, "type");
    if (type != "check") return text_of(e, "message");
    if (!checked_ok(e)) return text_of(e, "problem");
    std::string product = text_of(e, "product");
    std::string rtt = text_of(e, "rtt_ms");
    return fmt::format("{} answered{}", product.empty() ? "The database" : product,
                       rtt.empty() ? "" : fmt::format(" in {} ms", rtt));
}

void print_history(const Json& list) {
    if (!list.is_array() || list.empty()) {
        std::cout << "No history in this time.\n";
        return;
    }
    std::vector<std::array<std::string, 3>> rows;
    rows.push_back({"AT", "EVENT", "DETAIL"});
    // The cells are escaped as they are stored, so the widths below are measured on the text that
    // is printed.
    for (const auto& e : list) rows.push_back({visible(text_of(e, "at")), visible(event_text(e)), visible(detail_text(e))});
    std::array<std::size_t, 3> width{};
    // Only the first two columns need a width, because nothing follows DETAIL. For the same reason
    // EVENT is padded below only when the row has a detail.
    for (const auto& r : rows)
        for (std::size_t i = 0; i < 2; ++i) width[i] = std::max(width[i], display_width(r[i]));
    for (const auto& r : rows) {
        std::string out = r[0] + std::string(width[0] - display_width(r[0]) + 2, ' ') + r[1];
        if (!r[2].empty()) out += std::string(width[1] - display_width(r[1]) + 2, ' ') + r[2];
        std::cout << out << '\n';
    }
}

// "30m", "1h", "7d" (and seconds) back from now, or an RFC 3339 time; none for anything else.
std::optional<TimePoint> parse_since(std::string_view t) {
    // A full time is tried first, so the suffix rules below see only what parse_time did not
    // accept.
    if (auto at = parse_time(t)) return at;
    // A number and a unit need at least two characters. This also keeps the size() - 1 below from
    // wrapping round on an empty argument.
    if (t.size() < 2) return std::nullopt;
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size() - 1, n);
    // The digits must fill everything before the unit, so "1.5h" and "-1h" are refused, the latter
    // because an unsigned parse takes no minus sign. The upper limit keeps the multiplication
    // below small: 100000 days are 8,640,000,000 seconds.
    if (ec != std::errc{} || p != t.data() + t.size() - 1 || n > 100000) return std::nullopt;
    std::chrono::seconds unit{0};
    switch (t.back()) {
        case 's': unit = std::chrono::seconds(1); break;
        case 'm': unit = std::chrono::minutes(1); break;
        case 'h': unit = std::chrono::hours(1); break;
        case 'd': unit = std::chrono::days(1); break;
        default: return std::nullopt;
    }
    // With "7d", n is 7 and the unit 86400 seconds, so the result lies 604800 seconds before now.
    return now_utc() - unit * static_cast<long long>(n);
}

// OSA distance (a swap of two neighbours counts one), case aside: how far a typo is from a word.
std::size_t typo_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
    // row and column stand for the empty prefix, whose distance is the length of the other one.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    auto lower = [](char c) { return ascii_lower(c); };
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            // The cheapest of dropping a character of a, adding one of b, or matching the two at
            // the given cost.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The swap case. For "lsit" against "list", the cell at i = 3, j = 3 finds "si"
            // against "is" and takes d[1][1] + 1 = 1, where single edits alone would give 2. That
            // one point matters, as a four-letter word is allowed just one slip.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Commands in both tables, in the order they are listed. The views outlive the vector, which lets
// not_a_command keep its best match after the loop.
std::vector<std::string_view> every_word() {
    std::vector<std::string_view> words;
    for (const auto& f : cli_commands) words.push_back(f.word);
    for (const auto& f : other_commands) words.push_back(f.word);
    return words;
}

// The list of commands and where to read more, after a usage error of a launch.
void print_commands(std::ostream& out) {
    std::string list;
    for (auto w : every_word()) list += (list.empty() ? "" : ", ") + std::string(w);
    out << "Commands: " << list << ".\n"
        << "Run `" << identity::package << " help` for what each does and how to start the program.\n";
}

int not_a_command(std::string_view word) {
    std::cerr << identity::package << ": `" << visible(word) << "` is not a command.";
    // Two slips in a long word, one in a short one.
    const std::size_t allowed = word.size() >= 6 ? 2 : 1;
    // The strict comparison keeps the earlier word of the tables on a tie. With no word within the
    // allowance, only the list of commands is printed.
    std::optional<std::pair<std::size_t, std::string_view>> best;
    for (auto w : every_word()) {
        std::size_t d = typo_distance(word, w);
        if (d <= allowed && (!best || d < best->first)) best = {d, w};
    }
    if (best) std::cerr << " Did you mean `" << best->second << "`?";
    std::cerr << '\n';
    print_commands(std::cerr);
    return cli_usage;
}

// Prints `why` as it stands, so a caller that quotes an argument must pass it through visible()
// first, as run_help does.
int launch_error(std::string_view why) {
    std::cerr << identity::package << ": " << why << '\n';
    print_commands(std::cerr);
    return cli_usage;
}

void print_help() {
    const auto p = identity::package;
    std::size_t width = 0;
    // The two tables differ in length and so in type; spans let one loop measure both. The widest
    // left side sets the column for all rows, so the subtraction in `row` cannot go below zero: at
    // a width of 37, "status [--json]" has 15 characters and gets 24 spaces.
    for (std::span<const Form> table : {std::span<const Form>(cli_commands), std::span<const Form>(other_commands)})
        for (const auto& f : table) width = std::max(width, f.word.size() + 1 + f.usage.size());
    auto row = [&](const Form& f) {
        std::string left = fmt::format("{} {}", f.word, f.usage);
        std::cout << "  " << left << std::string(width - left.size() + 2, ' ') << f.what << '\n';
    };
    std::cout << identity::description << "\n\n"
              << "Usage: " << p << " [--hidden]\n"
              << "       " << p << " --headless [--serve]\n"
              << "       " << p << " COMMAND [ARGUMENTS]\n\n"
              << "Starting it:\n"
              << "  (no arguments)      start in the tray and show the window\n"
              << "  --hidden            start in the tray without showing the window\n"
              << "  --headless          run without window or tray; speak JSON Lines on standard input and output:\n"
              << "                      {\"id\": 1, \"command\": \"list_connections\", \"args\": {}}\n"
              << "  --headless --serve  run without window, tray or console until SIGTERM or SIGINT (for a service)\n\n"
              << "Commands for the running instance (the desktop program or --headless):\n";
    for (const auto& f : cli_commands) row(f);
    std::cout << "\nOther commands:\n";
    for (const auto& f : other_commands) row(f);
    std::cout << "\n"
              << "  --version   print the version\n"
              << "  --help, -h  print this help\n"
              << "Run `" << p << " COMMAND --help` for the usage of one command.\n";
}

// Accepts digits filling the whole argument and a value from 1 to 65535. "0", "70000" and "80x"
// all give none; a number too large for the parse sets ec and is refused as well.
std::optional<std::uint16_t> parse_port(std::string_view t) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || p != t.data() + t.size() || v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

bool is_cli_command(std::string_view word) { return find_form(word) != nullptr; }

bool is_help(std::string_view word) { return word == "help" || word == "-h" || word == "--help"; }

// args[0] is the help word itself and args[1] the command asked about. Words outside cli_commands
// need their own branch: doctor prints its usage from its own module, and a help word leads back
// to the general help.
int run_help(const std::vector<std::string>& args) {
    if (args.size() <= 1) {
        print_help();
        return cli_ok;
    }
    if (args.size() > 2) return launch_error(fmt::format("unexpected argument `{}` after help", visible(args[2])));
    const std::string& word = args[1];
    if (const Form* f = find_form(word)) {
        print_usage(*f, std::cout);
        return cli_ok;
    }
    if (word == "doctor") return run_doctor({"doctor", "--help"});
    if (is_help(word)) {
        print_help();
        return cli_ok;
    }
    return not_a_command(word);
}

// Refuses every first word that does not start with a dash, real commands included, so those must
// be dispatched before this is called. No arguments at all mean the desktop.
std::expected<Launch, int> read_launch(const std::vector<std::string>& args) {
    if (!args.empty() && !args[0].starts_with("-")) return std::unexpected(not_a_command(args[0]));
    // Looks at all arguments, not just the first, so `--hidden --json` is refused too. The match
    // is exact; an unknown flag falls through to the launch chosen below.
    for (const auto& a : args) {
        for (const auto& [flag, example] : command_flags)
            if (a == flag)
                return std::unexpected(launch_error(
                    fmt::format("{} belongs after a command, as in `{} {}`.", flag, identity::package, example)));
    }
    const bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
    const bool serve = std::find(args.begin(), args.end(), "--serve") != args.end();
    if (serve && !headless)
        return std::unexpected(launch_error(fmt::format(
            "--serve runs the background service without a window and needs --headless: `{} --headless --serve`.",
            identity::package)));
    if (serve) return Launch::Serve;
    return headless ? Launch::Headless : Launch::Desktop;
}

int run_cli(const std::vector<std::string>& args) {
    const Form* form = args.empty() ? nullptr : find_form(args[0]);
    if (form == nullptr) {
        std::cerr << "Unknown command.\n";
        return cli_usage;
    }
    const Form& s = *form;
    bool json = false;
    std::optional<std::uint16_t> port;
    std::optional<TimePoint> since;
    std::vector<std::string> pos;
    // Arguments are read from left to right and the first decisive one wins: --help answers at
    // once with status 0, unless a bad argument stands before it. Flags may come before or after
    // the positional, and a repeated --port or --since keeps the last value.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            print_usage(s, std::cout);
            return cli_ok;
        }
        if (a == "--json") {
            // --port and --since are recognised only with the command they belong to; elsewhere
            // they reach the "unknown option" branch.
            json = true;
        } else if (a == "--port" && s.word == "add-database") {
            if (i + 1 >= args.size()) return usage_error(s, "--port needs a number");
            // The next argument is taken as the value whatever it looks like, so `--port --json`
            // is reported as a bad port.
            port = parse_port(args[++i]);
            if (!port) return usage_error(s, fmt::format("`{}` is not a port (1 to 65535)", args[i]));
        } else if (a == "--since" && s.word == "history") {
            if (i + 1 >= args.size()) return usage_error(s, "--since needs a time, such as 1h");
            since = parse_since(args[++i]);
            if (!since)
                return usage_error(s, fmt::format("`{}` is not a time: give 30m, 1h, 7d or an RFC 3339 time", args[i]));
        } else if (a.starts_with("--")) {
            return usage_error(s, fmt::format("unknown option {}", a));
        } else {
            pos.push_back(a);
        }
    }
    // From here on pos holds exactly `wanted` entries, which the uses of pos[0] below rely on. In
    // `remove a b`, wanted is 1 and pos[1], "b", is named as the surplus one.
    std::size_t wanted = (s.word == "list" || s.word == "status") ? 0 : 1;
    if (pos.size() < wanted) return usage_error(s, s.word.starts_with("add-") ? "the code is missing" : "the connection ID is missing");
    if (pos.size() > wanted) return usage_error(s, fmt::format("unexpected argument `{}`", pos[wanted]));

    std::string command;
    Json a = Json::object();
    if (s.word == "list" || s.word == "status") {
        command = "list_connections";
    } else if (s.word == "add-share") {
        command = "add_share";
        a["code"] = pos[0];
    } else if (s.word == "add-database") {
        command = "add_database";
        a["code"] = pos[0];
        if (!port) {
            // The instance picks the free port, and its answer goes into the request unchanged.
            // This is a separate request, so each way it can fail has to end the command here,
            // before anything is added.
            auto d = ask_instance("default_port", Json::object());
            if (!d) {
                std::cerr << visible(d.error().text) << '\n';
                return d.error().not_running ? cli_not_running : cli_rejected;
            }
            if (!d->ok) {
                std::cerr << visible(d->error) << '\n';
                return cli_rejected;
            }
            a["port"] = d->result;
        } else {
            a["port"] = *port;
        }
    } else if (s.word == "history") {
        command = "connection_history";
        a["id"] = pos[0];
        if (since) a["since"] = format_time(*since);
    } else {
        // The id-only commands share this branch, and whatever is neither remove nor reconnect is
        // sent as a check.
        command = s.word == "remove" ? "remove_connection" : s.word == "reconnect" ? "reconnect" : "check_database";
        a["id"] = pos[0];
    }
    // Removing an id that is not stored succeeds for the window, which may ask twice; a person who
    // typed an id wants to hear that it matched nothing.
    if (s.word == "remove") {
        auto listed = ask_instance("list_connections", Json::object());
        if (!listed) {
            std::cerr << visible(listed.error().text) << '\n';
            return listed.error().not_running ? cli_not_running : cli_rejected;
        }
        if (!listed->ok) {
            std::cerr << visible(listed->error) << '\n';
            return cli_rejected;
        }
        const Json& list = listed->result;
        // The id must match exactly. A reply that is not an array counts as holding no such
        // connection, so nothing is removed.
        const bool stored = list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& c) {
                                return text_of(c, "id") == pos[0];
                            });
        if (!stored) {
            std::cerr << connection_not_found << '\n';
            return cli_rejected;
        }
    }
    // A check's exit status reads its result; every other --json prints what the instance wrote.
    const bool as_text = json && s.word != "check";
    auto r = ask_instance(command, a, as_text);
    if (!r) {
        std::cerr << visible(r.error().text) << '\n';
        return r.error().not_running ? cli_not_running : cli_rejected;
    }
    // A refusal goes to standard error even with --json, so a script finds standard output empty
    // and reads the status instead.
    if (!r->ok) {
        std::cerr << visible(r->error) << '\n';
        return cli_rejected;
    }
    if (as_text) {
        std::cout << r->text << '\n';
    } else if (json) {
        std::cout << r->result.dump() << '\n';
    } else {
        print_human(s, r->result, pos);
    }
    // A check whose database did not answer is a failure for a script too, in either form.
    if (s.word == "check" && !checked_ok(r->result)) return cli_rejected;
    return cli_ok;
}

}  // namespace zbc
