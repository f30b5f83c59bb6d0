// The list is written straight as text; it must stay the very bytes the value writer gives.
#include <gtest/gtest.h>

#include <random>

#include "core/connections/core.hpp"
#include "core/surface/jsonl.hpp"

namespace zbc {
namespace list_text_test {

// Texts the string writer must treat exactly as the value writer does: quotes, backslashes, every
// control character, DEL, multi-byte letters, and broken UTF-8 (replaced).
const std::vector<std::string> awkward = {
    "",
    "plain",
    "quote \" and \\ backslash",
    std::string("nul \0 inside", 12),
    "\b\f\n\r\t\x01\x1f\x7f",
    "Müller & Søn — 東京 😀",
    "broken \xc3 tail",
    "overlong \xc0\xaf and surrogate \xed\xa0\x80",
    "cut at the end \xe6\x9d",
    "\xf4\x90\x80\x80 past U+10FFFF",
};

TimePoint at(std::int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

// Makes one database view for each awkward text, with the same text in several fields, then two
// shares. The remainders of `i` switch optional parts on and off in different rhythms, so that set
// and unset fields meet in many mixtures.
std::vector<ConnectionView> rich() {
    std::vector<ConnectionView> out;
    // With ten texts the highest port is 9 * 6553 = 58977, which still fits 16 bits. A longer list
    // passes 65535 from the twelfth text on, and the cast would wrap it. The creation times start
    // on a whole second and then gain 1234567 ns a step, so times with and without a fraction are
    // written.
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        const std::string& s = awkward[i];
        ConnectionView v;
        v.connection = Connection{.id = "a" + std::to_string(i),
                                  .kind = DatabaseKind{static_cast<std::uint16_t>(i * 6553), DbKind(i % 5)},
                                  .customerName = s,
                                  .pcName = s + "pc",
                                  .server = s,
                                  .createdAt = at(1'767'225'600'000'000'000LL + static_cast<std::int64_t>(i) * 1'234'567)};
        // Views 0, 3, 6 and 9 have no status. Among the others the odd ones carry the text as
        // message.
        if (i % 3 != 0) v.status = Status{State(i % 4), i % 2 ? std::optional<std::string>(s) : std::nullopt, at(5'000'000'000LL * i)};
        // Views 1, 5 and 9 have no check. The check times lie before 1970 and off the whole
        // second: view 0 has -7 ns, which is 23:59:59.999999993 on the last day of 1969.
        if (i % 4 != 1)
            v.check = DbCheck{.probe = Probe{.ok = i % 2 == 0,
                                             .product = i % 3 ? std::optional<std::string>(s) : std::nullopt,
                                             .version = i % 2 ? std::optional<std::string>("16.1") : std::nullopt,
                                             .problem = i % 2 ? std::nullopt : std::optional<std::string>(s),
                                             .found = i % 3 == 2 ? std::optional<DbKind>(DbKind::Postgres) : std::nullopt},
                              .at = at(-1'000'000'000LL * static_cast<std::int64_t>(i) - 7),
                              .rtt_ms = i % 2 ? std::optional<std::int64_t>(static_cast<std::int64_t>(i) * 97 - 200) : std::nullopt};
        out.push_back(std::move(v));
    }
    // A share with its facts, one without, and a far-off date the digit writer leaves to the formatter.
    ConnectionView share;
    share.connection = Connection{.id = "s1", .kind = ShareKind{"user \"é\" \x01"}, .customerName = "Acme",
                                  .pcName = "Server", .server = "relay", .createdAt = at(0)};
    // Broken UTF-8, a control character and a newline are put into the nested texts too, as these
    // must be escaped and repaired like the outer ones. One service check is filled in and one
    // left at its defaults, so both forms are written.
    ShareInfo facts;
    facts.link.version = "v7";
    facts.link.customerName = "Acme \n";
    facts.link.dbAccess = true;
    facts.link.dbPort = 5432;
    facts.link.services = {LinkService{.name = "Files \xff", .port = 9000, .https = true, .isPublic = false, .url = "u"}};
    facts.database = Probe{.ok = true, .product = "PostgreSQL"};
    facts.api = Local{.ok = false, .status = 502, .problem = "Nothing answers"};
    facts.serviceChecks = {Local{.ok = true, .status = 404}, Local{}};
    share.share = facts;
    share.status = Status{State::CutOff, "disabled", at(1)};
    out.push_back(share);
    ConnectionView bare;
    bare.connection = Connection{.id = "s2", .kind = ShareKind{""}, .createdAt = TimePoint::max()};  // the latest a time here can be (year 2262)
    out.push_back(bare);
    return out;
}

// The value writer is the reference: field order, nulls and number forms all have to agree. A
// field added to view_to_json has to be added to append_view_json at the same place.
TEST(ListText, EveryViewIsTheValueWritersBytes) {
    for (const auto& v : rich()) {
        std::string fast;
        append_view_json(fast, v);
        EXPECT_EQ(fast, compact(view_to_json(v))) << v.connection.id;
    }
}

TEST(ListText, StringsAreTheValueWritersBytes) {
    for (const auto& s : awkward) {
        std::string fast;
        append_json_string(fast, s);
        EXPECT_EQ(fast, compact(Json(s)));
    }
    // Random bytes, mostly valid UTF-8 pieces with broken ones among them.
    std::mt19937 random(7);
    // Pieces that are broken alone can join into a valid letter, as `\xc3` followed by `\x80`
    // does, so the writer has to judge sequences and not single pieces. The generator has a fixed
    // seed, so a failing round comes up again on the next run.
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\x7f", "\x1b", "\n", "é", "東", "😀", "\xc3", "\x80", "\xed\xa0\x80", "\xf0\x9f"};
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        // Gives 0 to 11 parts, about one in four of them a byte of any value.
        for (int k = static_cast<int>(random() % 12); k > 0; --k) {
            if (random() % 4 == 0) s += static_cast<char>(random() % 256);
            else s += pieces[random() % pieces.size()];
        }
        std::string fast;
        append_json_string(fast, s);
        ASSERT_EQ(fast, compact(Json(s))) << round;
    }
}

TEST(ListText, AnAnswerOfTextIsTheAnswerOfItsValue) {
    auto views = rich();
    Json a = Json::array();
    std::string text = "[";
    for (const auto& v : views) {
        a.push_back(view_to_json(v));
        // A size over 1 means that a view already follows the bracket, so the comma goes before
        // every view but the first.
        if (text.size() > 1) text += ',';
        append_view_json(text, v);
    }
    text += ']';
    // The id is handed over as JSON text already written, which is why "x" brings its own quotes
    // and 7 has none. The JsonText goes into the line as it is, while an error message is escaped
    // as a string.
    EXPECT_EQ(answer_line("\"x\"", Answer(JsonText{text})), answer_line("\"x\"", Answer(a)));
    EXPECT_EQ(answer_line("7", Answer(Json(nullptr))), R"({"id":7,"ok":true,"result":null})");
    EXPECT_EQ(answer_line("7", Answer(std::unexpected(std::string("No \"such\" thing.")))),
              R"({"id":7,"ok":false,"error":"No \"such\" thing."})");
}

}  // namespace list_text_test
}  // namespace zbc
