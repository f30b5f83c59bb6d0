/*
 * Covers the steps that turn the tunnel program's raw output into a connection state. Reads of any
 * size are cut into lines, terminal sequences are removed and broken UTF-8 is repaired, and the
 * cleaned line is classified as a verdict or as saying nothing. The same line can mean different
 * things to a client, which visits a database, and to a share, which offers one, so the
 * classifier's tables run against both kinds. The expected user texts are kept as constants that
 * several tables share.
 */
#include "core/tunnels/tunnel_output.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace tunnel_output_test {

// A sequence runs from ESC and "[" up to and including its first letter. In the input with two ESC
// bytes the first is not followed by "[" and stays, while the second opens the sequence that ends
// at "m", which leaves one ESC before "red".
TEST(StripAnsi, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\x1b[1;34mlogin to server success\x1b[0m", "login to server success"},
        {"a\x1b[2Kb", "ab"},
        {"before \x1b[12;3", "before "},        // no letter: the rest goes
        {"lone \x1b here", "lone \x1b here"},   // ESC without "[" stays
        {"end \x1b", "end \x1b"},
        {"\x1b\x1b[31mred", "\x1bred"},
        {"\x1b[", ""},
        {"caf\xC3\xA9 \x1b[0m\xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

// An input split into two literals, such as "a\xFF" "b", is needed because a hex escape takes as
// many hex digits as follow it: written as one, the b would become part of the escape.
TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ok", "ok"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x9C", fffd},                      // a truncated sequence counts once
        {"\xE2\x9C" "x", fffd + "x"},
        {"\xED\xA0\x80", fffd + fffd + fffd},    // a surrogate is three stray bytes
        {"\xC0\xAF", fffd + fffd},               // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_utf8(c.in), c.out);
        // The two functions must agree: a text counts as UTF-8 exactly when the repair leaves it
        // unchanged. The check works here because no input already holds a replacement character.
        EXPECT_EQ(is_utf8(c.in), c.in == c.out);
    }
}

// feed hands over the lines that are complete and keeps the rest, and finish hands over what is
// left. An empty rest gives no line, so "a\nb\n" makes two lines and not three, while an empty
// line between two line feeds does count.
TEST(LineCutter, CutsAtLineFeeds) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"a\r", "\nb"}, {"a", "b"}},            // CR and LF in different reads
        {{"no final line feed"}, {"no final line feed"}},
        {{"x\r"}, {"x\r"}},                       // a CR not before a LF stays
        {{"a\rb\n"}, {"a\rb"}},
        {{"\n\n"}, {"", ""}},
        {{"sp", "lit", " line\n"}, {"split line"}},
        {{""}, {}},
    };
    for (const auto& c : cases) {
        LineCutter cut;
        std::vector<std::string> got;
        // The view is copied into a string at once, so the test does not depend on how long the
        // cutter's memory stays valid.
        auto each = [&](std::string_view l) { got.emplace_back(l); };
        for (const auto& chunk : c.chunks) cut.feed(chunk, each);
        cut.finish(each);
        EXPECT_EQ(got, c.lines);
    }
}

// The 20,000 bytes arrive as 8192, 8192 and 3616, and nothing may be cut before the line feed
// comes. That holds only while max_line is at least 20,000. finish is not called, because the last
// feed ends with a line feed.
TEST(LineCutter, LongLineStaysOneLine) {
    std::string big(20'000, 'x');
    LineCutter cut;
    std::vector<std::string> got;
    auto each = [&](std::string_view l) { got.emplace_back(l); };
    for (std::size_t i = 0; i < big.size(); i += 8192) cut.feed(std::string_view(big).substr(i, 8192), each);
    cut.feed("\nnext\n", each);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], "next");
}

// A stream without line feeds is given away in lines of the limit as it comes, never held whole.
std::string run_of(std::size_t n, char c, std::string_view tail = {}) {
    std::string s;
    s.reserve(n + tail.size());
    s.append(n, c);
    s.append(tail);
    return s;
}

// A cut at the limit must not invent an empty line: max bytes followed by LF or by CR LF are one
// line, and three full lengths without a line feed are three. In the last case max - 1 bytes and a
// two-byte character would make max + 1, so the cut falls one byte early and the character opens
// the next line.
TEST(LineCutter, OverLongLinesAreCutAtTheLimit) {
    const std::size_t max = LineCutter::max_line;
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {"at the limit", run_of(max, 'x', "\n"), {run_of(max, 'x')}},
        {"one past", run_of(max + 1, 'x', "\n"), {run_of(max, 'x'), "x"}},
        {"CR LF at the limit", run_of(max, 'x', "\r\n"), {run_of(max, 'x')}},
        {"three lengths", run_of(3 * max, 'y'), {run_of(max, 'y'), run_of(max, 'y'), run_of(max, 'y')}},
        {"no character cut in two", run_of(max - 1, 'z', e_acute + "\n"), {run_of(max - 1, 'z'), e_acute}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs each case in reads of 8192 bytes and again as one single read; the lines must be
        // the same, wherever the reads happen to end.
        for (std::size_t chunk : {std::size_t{8192}, c.in.size()}) {
            LineCutter cut;
            std::vector<std::string> got;
            auto each = [&](std::string_view l) { got.emplace_back(l); };
            for (std::size_t i = 0; i < c.in.size(); i += chunk) cut.feed(std::string_view(c.in).substr(i, chunk), each);
            cut.finish(each);
            EXPECT_EQ(got, c.lines);
        }
    }
    // Lines come out before the stream ends: what is held stays below the limit.
    LineCutter cut;
    // Counts the bytes handed over without finish being called. Of the 8,192,000 bytes fed, no
    // more than max may still be held back at the end.
    std::size_t given = 0;
    const std::string chunk(8192, 'w');
    for (int i = 0; i < 1000; ++i) cut.feed(chunk, [&](std::string_view l) { given += l.size(); });
    EXPECT_GE(given, 1000 * chunk.size() - max);
}

TEST(LowerText, FullUnicode) {
    EXPECT_EQ(lower_text("LOGIN TO SERVER SUCCESS"), "login to server success");
    EXPECT_EQ(lower_text("\xC3\x84RGER"), "\xC3\xA4rger");          // Ä
    EXPECT_EQ(lower_text("\xE2\x84\xAA"), "k");                      // KELVIN SIGN
    EXPECT_EQ(lower_text("\xC4\xB0"), "i\xCC\x87");                  // İ
    EXPECT_EQ(lower_text("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");   // Deseret, outside the BMP
}

// The port belongs to the kind and not to the log line: it has to turn up in port_3307 even when
// the line names no port, as in the Windows wording of a port in use.
const Kind client{DatabaseKind{3307, DbKind::MySql}};
const Kind share{ShareKind{"room-user"}};

// The expected texts are written out in full and not taken from the classifier, so a change of
// wording there fails here. A client gets this one text for two different lines, access turned off
// and link disabled, because it covers both cases.
const std::string cut_off_client =
    "The server's owner cut this PC off, or turned remote database access off. If it was turned off, this "
    "reconnects by itself when it is turned back on; if this PC was cut off, ask for a new code.";
const std::string unknown_client =
    "Zelk Bridge does not know this PC any more. Remove this connection and ask the server's owner for a new client "
    "code.";
const std::string port_3307 =
    "Port 3307 is in use by another program on this PC. Remove this connection and add it again on another port.";
const std::string relay =
    "Cannot reach the Zelk relay. Check this PC's internet connection; it keeps trying.";
// The share's text for a disabled link, where a client gets cut_off_client for the same line.
const std::string link_disabled =
    "This server's link is disabled in Zelk Bridge. It comes back by itself when it is enabled again.";
const std::string not_server =
    "This PC is not the server any more: its server code was used on another PC or in the Zelk Sync App. Remove this "
    "and enter a new server code to share this PC again.";

// No value means that the line leaves the state as it was. The rows are tried in order and the
// first match decides, even when it decides nothing: "i/o timeout" alone is a relay error for a
// client, but after "login to server success" it gives no verdict. Matching works on lower-cased
// text, so "I/O TIMEOUT" counts, and a Kelvin sign in the place of the K in "UNKNOWN" still
// matches, while one in the place of the C in "CLIENT" does not.
TEST(Classify, Cases) {
    struct Case {
        const char* name;
        const Kind* kind;
        std::string line;
        std::optional<Verdict> want;
    } cases[] = {
        {"client success", &client, "2026/01/01 [I] [visitor.go:1] start visitor success", Verdict{State::Connected, {}}},
        {"client login only", &client, "login to server success", std::nullopt},
        {"client first row wins", &client, "start visitor success after i/o timeout", Verdict{State::Connected, {}}},
        {"client login row wins over relay", &client, "login to server success; i/o timeout", std::nullopt},
        {"client access off", &client, "error: remote database access for this PC is off", Verdict{State::CutOff, cut_off_client}},
        {"client link disabled", &client, "This Zelk link is disabled", Verdict{State::CutOff, cut_off_client}},
        {"client unknown", &client, "login failed: unknown client", Verdict{State::CutOff, unknown_client}},
        {"client port", &client, "listen tcp 127.0.0.1:3307: bind: address already in use", Verdict{State::Error, port_3307}},
        {"client port windows", &client, "Only one usage of each socket address is normally permitted", Verdict{State::Error, port_3307}},
        {"client connect error", &client, "connect to server error: dial tcp", Verdict{State::Error, relay}},
        {"client login failed", &client, "login to the server failed: EOF", Verdict{State::Error, relay}},
        {"client timeout", &client, "dial tcp 10.0.0.1:7000: I/O TIMEOUT", Verdict{State::Error, relay}},
        {"client no host", &client, "lookup relay: no such host", Verdict{State::Error, relay}},
        {"client nothing", &client, "proxy added", std::nullopt},
        {"client empty", &client, "", std::nullopt},
        {"client kelvin", &client, "UNKNOWN \xE2\x84\xAALIENT", std::nullopt},
        {"client kelvin sign lowers to k", &client, "UN\xE2\x84\xAANOWN CLIENT", Verdict{State::CutOff, unknown_client}},
        {"share success cleaned", &share, "[I] LOGIN TO SERVER SUCCESS", Verdict{State::Connected, {}}},
        {"share visitor phrase", &share, "start visitor success", std::nullopt},
        {"share disabled", &share, "this zelk link is disabled", Verdict{State::CutOff, link_disabled}},
        {"share unknown", &share, "unknown client", Verdict{State::CutOff, not_server}},
        {"share ignores access off", &share, "remote database access for this pc is off", std::nullopt},
        {"share ignores port", &share, "address already in use", std::nullopt},
        {"share timeout", &share, "i/o timeout", Verdict{State::Error, relay}},
        {"share no host", &share, "no such host", Verdict{State::Error, relay}},
        {"share login failed", &share, "login to the server failed", Verdict{State::Error, relay}},
        {"share connect error", &share, "connect to server error", Verdict{State::Error, relay}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(*c.kind, c.line), c.want) << c.name;
}

const std::string shared_pc_silent =
    "The shared PC does not answer through the Zelk relay: it may be off, offline or no longer sharing. Ask its owner "
    "to check Zelk Bridge Connect there; this comes back by itself.";
// The text puts its own full stop after the reason, so the classifier has to pass the reason on
// without a closing one.
std::string proxy_refused(const std::string& reason) {
    return "The Zelk relay did not publish a service of this PC: " + reason +
           ". If this server code is also in use on another PC, stop it there; this tries again by itself.";
}

// A log line as frpc 0.70 writes it: coloured by level, and the reset that closed the line before
// it opening this one.
std::string real(char level, const std::string& where, const std::string& text) {
    // E gets 1;31 and W gets 1;33; another level, such as I, gets 1;34.
    const char* colour = level == 'E' ? "1;31" : level == 'W' ? "1;33" : "1;34";
    return std::string("\x1b[0m\x1b[") + colour + "m2026-01-02 15:04:05.000 [" + level + "] [" + where + "] " + text;
}

// Every kind of line the real program prints that matters here, through the same cleaning as the supervisor's.
TEST(Classify, RealProgramLines) {
    // Marks lines that say nothing about the state. The two columns part where the roles do: a
    // login connects a share, but a client counts as connected only once its visitor has started.
    // A port in use reaches the client's own row for it, while the share takes the same line as a
    // refused proxy, with the words after "start error: " as the reason.
    const std::optional<Verdict> none;
    const Verdict connected{State::Connected, {}};
    struct Case {
        const char* name;
        std::string raw;
        std::optional<Verdict> client_wants, share_wants;
    } cases[] = {
        {"strict refusal", "decode visitor at index 0: unmarshal VisitorConfig error: json: unknown field \"serverUsr\"", none, none},
        {"http proxy without a domain", "proxy api: subdomain and custom domains should not be both empty", none, none},
        {"toml refusal", "toml: line 3, column 7: expected '.' or '=', but got '{' instead", none, none},
        {"verify passes", "frpc: the configuration file /tmp/frpc-a1.toml syntax is ok", none, none},
        {"version", "0.70.1", none, none},
        {"trying", real('I', "client/service.go:296", "[ab12cd34ef56] try to connect to server..."), none,
         Verdict{State::Connecting, {}}},
        {"first login fails", real('W', "client/service.go:299", "[ab12cd34ef56] connect to server error: dial tcp 127.0.0.1:7000: connect: connection refused"),
         Verdict{State::Error, relay}, Verdict{State::Error, relay}},
        {"no retries", "login to the server failed: dial tcp 127.0.0.1:7000: connect: connection refused. With loginFailExit enabled, no additional retries will be attempted",
         Verdict{State::Error, relay}, Verdict{State::Error, relay}},
        {"tls fails", real('W', "client/service.go:299", "[ab12cd34ef56] connect to server error: tls: first record does not look like a TLS handshake"),
         Verdict{State::Error, relay}, Verdict{State::Error, relay}},
        {"login", real('I', "client/service.go:331", "[ab12cd34ef56] login to server success, get run id [ab12cd34ef56]"), none,
         connected},
        {"proxy registered", real('I', "client/proxy/proxy_manager.go:173", "[ab12cd34ef56] [room-user.db] start proxy success"),
         none, connected},
        {"proxy refused", real('W', "client/proxy/proxy_wrapper.go:206", "[ab12cd34ef56] [room-user.db] start error: proxy [room-user.db] already exists"),
         none, Verdict{State::Error, proxy_refused("proxy [room-user.db] already exists")}},
        {"visitor started", real('I', "client/visitor/visitor_manager.go:146", "[ab12cd34ef56] start visitor success"), connected,
         none},
        {"port in use", real('W', "client/visitor/visitor_manager.go:135", "[ab12cd34ef56] start error: listen tcp 127.0.0.1:3307: bind: address already in use"),
         Verdict{State::Error, port_3307}, Verdict{State::Error, proxy_refused("listen tcp 127.0.0.1:3307: bind: address already in use")}},
        {"no such share", real('W', "client/visitor/stcp.go:76", "[ab12cd34ef56] [db-visitor] dialRawVisitorConn error: start new visitor connection error: custom listener for [room-user.db] doesn't exist"),
         Verdict{State::Error, shared_pc_silent}, none},
        {"not allowed", real('W', "client/visitor/stcp.go:76", "[ab12cd34ef56] [db-visitor] dialRawVisitorConn error: start new visitor connection error: visitor connection of [room-user.db] user [pc-b] not allowed"),
         Verdict{State::Error, shared_pc_silent}, none},
        {"visitor's relay gone", real('W', "client/visitor/stcp.go:76", "[ab12cd34ef56] [db-visitor] dialRawVisitorConn error: connect to server error: session shutdown"),
         Verdict{State::Error, relay}, Verdict{State::Error, relay}},
        {"reset left alone at the end", "\x1b[0m", none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleaned once and then classified for both kinds, since the cleaning does not depend on
        // the kind.
        std::string line = clean_line(c.raw);
        EXPECT_EQ(classify(client, line), c.client_wants) << line;
        EXPECT_EQ(classify(share, line), c.share_wants) << line;
    }
}

// A reason loses its closing full stop, an empty one is replaced by a fixed text, and one of 300
// letters is cut to 200 and an ellipsis. The line with the Kelvin sign guards the place where the
// reason starts: the sign takes three bytes in the line and one when lowered, so a position found
// in the lowered text would lie two bytes too early in the original.
TEST(Classify, AShareRefusalCarriesABoundedReason) {
    const std::string long_reason(300, 'r');
    struct Case {
        std::string line, reason;
    } cases[] = {
        {"[x] [db] START ERROR: port unavailable.", "port unavailable"},
        {"[x] [db] start error:", "no reason given"},
        {"\xE2\x84\xAA [db] start error: after a sign that lower-cases shorter", "after a sign that lower-cases shorter"},
        {"[db] start error: " + long_reason, std::string(200, 'r') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(share, c.line), (Verdict{State::Error, proxy_refused(c.reason)})) << c.line;
}

TEST(Classify, ColourWrappedLineCleanedFirst) {
    // The phrase is found anywhere in the line, so the year and the level before it do no harm.
    // Removing the colours is enough here; the full cleaning is not needed.
    EXPECT_EQ(classify(share, strip_ansi("\x1b[1;34m2026 [I] login to server success\x1b[0m")),
              (Verdict{State::Connected, {}}));
}

}  // namespace tunnel_output_test
}  // namespace zbc
