// The headless console: the input is split into lines as standard input would be, and each one that
// is not blank gets exactly one answer line: strict JSON, one line, with the request's id, "ok" and a
// result or a non-empty error. A command with good arguments answers with what it was given.
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "check.hpp"
#include "core/runtime/runtime.hpp"
#include "core/surface/jsonl.hpp"

namespace {

// Feeds the fuzz input line by line to a LineSession over a router with two echo commands and one
// that refuses. Answers arrive through a callback into a locked list, and are counted and checked
// for shape once the session is idle. When the input held a single request, asked() works out from
// its text, without the router, which id and echo are due, and the answer is compared with that.
const std::vector<zbc::ArgSpec> echo_args{{"name", zbc::ArgType::Text}, {"port", zbc::ArgType::Port}};

// Must build the same object as asked() does, since the two are compared.
zbc::Json echo(const zbc::Args& a) {
    zbc::Json j = zbc::Json::object();
    j["name"] = a.text("name");
    j["port"] = a.port("port");
    return j;
}

struct World {
    zbc::Runtime runtime{1, 1};
    zbc::Router router;
    World() {
        router.add_sync("echo_sync", echo_args, [](const zbc::Args& a) -> zbc::Answer { return echo(a); });
        // Takes its arguments by value: a coroutine keeps a copy of a value in its frame, while a
        // reference could dangle after a suspension.
        router.add_task("echo_task", echo_args,
                        [](zbc::Args a) -> zbc::Awaitable<zbc::Answer> { co_return echo(a); });
        router.add_sync("refuse", {}, [](const zbc::Args&) -> zbc::Answer {
            return std::unexpected(std::string("This command always refuses."));
        });
    }
};

// An empty line is blank too. This has to agree with what the session skips, or the count of
// answers will not match.
bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Looks through nested arrays and objects. A number such as 1e999 reads as infinity, which JSON
// cannot write, so an id holding one cannot come back unchanged.
bool has_non_finite(const zbc::Json& j) {
    if (j.is_number_float()) return !std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& item : j)
            if (has_non_finite(item)) return true;
    return false;
}

// What the request asked, when the line is a request object: its id and, for an echo, the answer due.
struct Asked {
    // Stays null when the request has no id, and null is then what the answer must carry.
    zbc::Json id;
    std::optional<zbc::Json> echo;
};

std::optional<Asked> asked(std::string_view line) {
    auto doc = zbc::parse_json(line);
    if (!doc || doc->type != zbc::JsonNode::Type::Object) return std::nullopt;
    Asked a;
    if (const auto* id = doc->find("id")) a.id = zbc::to_json(*id);
    const auto* command = doc->find("command");
    const auto* args = doc->find("args");
    if (command && command->type == zbc::JsonNode::Type::String && (command->text == "echo_sync" || command->text == "echo_task") && args &&
        args->type == zbc::JsonNode::Type::Object) {
        const auto* name = args->find("name");
        const auto* port = args->find("port");
        // Only a text name and a port that fits 16 bits make an echo due. For a port of 70000 echo
        // stays empty, and the answer may be either kind.
        if (name && name->type == zbc::JsonNode::Type::String && port &&
            zbc::Fields::read_integer<std::uint16_t>(*port)) {
            zbc::Json j = zbc::Json::object();
            j["name"] = name->text;
            j["port"] = *zbc::Fields::read_integer<std::uint16_t>(*port);
            a.echo = j;
        }
    }
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // Built on the first input and reused by later ones, whereas the answers and their lock belong
    // to one call.
    static World world;
    std::mutex m;
    std::vector<std::string> out;
    auto session = std::make_shared<zbc::LineSession>(world.router, world.runtime, [&](const std::string& line) {
        std::lock_guard lock(m);
        out.push_back(line);
    });

    std::string_view input = zbc::fuzz::bytes(data, size);
    std::size_t expected = 0;
    std::vector<std::string_view> lines;
    // The <= lets the text after a final newline count as a line: "a\n" gives "a" and an empty
    // one, and only the first expects an answer.
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(start, end - start);
        lines.push_back(line);
        if (!blank(line)) ++expected;
        session->handle_line(line);
        start = end + 1;
    }
    // Must come before the lock below: the callback needs the same mutex, and it writes to locals
    // that end with this call.
    session->wait_idle();

    std::lock_guard lock(m);
    ZBC_FUZZ_CHECK(out.size() == expected, "every line that is not blank gets one answer");
    // With a single request the answer can be matched to it.
    std::optional<Asked> single;
    if (expected == 1)
        for (auto line : lines)
            if (!blank(line)) single = asked(line);

    for (const auto& line : out) {
        ZBC_FUZZ_CHECK(line.find('\n') == std::string::npos, "an answer is one line");
        auto doc = zbc::parse_json(line);
        // A failed check aborts, so each one also guards the dereferences after it.
        ZBC_FUZZ_CHECK(doc.has_value(), "an answer is strict JSON");
        ZBC_FUZZ_CHECK(doc->type == zbc::JsonNode::Type::Object, "an answer is an object");
        const auto* id = doc->find("id");
        const auto* ok = doc->find("ok");
        ZBC_FUZZ_CHECK(id != nullptr && ok != nullptr && ok->type == zbc::JsonNode::Type::Bool, "id and ok");
        if (ok->boolean) {
            ZBC_FUZZ_CHECK(doc->find("result") != nullptr, "an accepted request has a result");
        } else {
            const auto* error = doc->find("error");
            ZBC_FUZZ_CHECK(error != nullptr && error->type == zbc::JsonNode::Type::String && !error->text.empty(),
                           "a refused request has an error text");
        }
        if (single) {
            if (!has_non_finite(single->id))
                ZBC_FUZZ_CHECK(zbc::to_json(*id) == single->id, "the answer carries the request's id");
            // An echo must be accepted; the result was already found present above, so it can be
            // read here.
            if (single->echo) {
                ZBC_FUZZ_CHECK(ok->boolean, "good arguments are accepted");
                ZBC_FUZZ_CHECK(zbc::to_json(*doc->find("result")) == *single->echo, "and answered as given");
            }
        }
    }
    return 0;
}
