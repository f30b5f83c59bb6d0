#include "core/surface/jsonl.hpp"

#include <utility>

namespace zbc {

std::string event_line(std::string_view event) {
    Json j = Json::object();
    j["event"] = event;
    j["payload"] = nullptr;
    return compact(j);
}

LineSession::LineSession(const Router& router, Runtime& runtime, Write write, RunSync run_sync)
    : router_(router), runtime_(runtime), write_(std::move(write)), run_sync_(std::move(run_sync)) {}

void LineSession::emit(const std::string& line) {
    std::lock_guard lock(write_lock_);
    write_(line);
}

void LineSession::send_event(std::string_view event) { emit(event_line(event)); }

std::string answer_line(std::string_view id, const Answer& a) {
    // The id goes in as text: parsed and written again, 1e400 would come back as null and
    // 18446744073709551616 as a float.
    std::string line = "{\"id\":";
    line += id;
    if (a) {
        line += ",\"ok\":true,\"result\":";
        a->append_to(line);
        line += '}';
        return line;
    }
    Json rest = Json::object();
    rest["ok"] = false;
    rest["error"] = a.error();
    line += ',';
    line += std::string_view(compact(rest)).substr(1);
    return line;
}

namespace {

std::string id_text(const JsonNode& doc, std::string_view line) {
    const JsonNode* id = doc.type == JsonNode::Type::Object ? doc.find("id") : nullptr;
    return id != nullptr ? std::string(line.substr(id->begin, id->end - id->begin)) : std::string("null");
}

}  // namespace

std::string request_id(std::string_view line) {
    auto doc = parse_json(line);
    return doc ? id_text(*doc, line) : std::string("null");
}

void LineSession::answer(std::string_view id, const Answer& a) { emit(answer_line(id, a)); }

void LineSession::refuse_long_line() {
    answer("null", std::unexpected(std::string("This line is longer than 1 MiB: no request takes that much.")));
}

void LineSession::handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are no requests
    auto doc = parse_json(line);
    if (!doc) {
        answer("null", std::unexpected("This line is not JSON: " + doc.error().text() + "."));
        return;
    }
    if (doc->type != JsonNode::Type::Object) {
        answer("null", std::unexpected(std::string("A request is a JSON object with \"id\", \"command\" and \"args\".")));
        return;
    }
    std::string id = id_text(*doc, line);
    const JsonNode* command = doc->find("command");
    if (command == nullptr || command->type != JsonNode::Type::String) {
        answer(id, std::unexpected(std::string("A request needs \"command\": the name of a command, as text.")));
        return;
    }
    JsonNode args;
    args.type = JsonNode::Type::Object;
    if (const JsonNode* a = doc->find("args")) args = *a;

    ++in_flight_;
    auto self = shared_from_this();
    auto reply = [self, id = std::move(id)](Answer a) {
        self->answer(id, a);
        if (--self->in_flight_ == 0) {
            std::function<void()> done;
            {
                std::lock_guard lock(self->idle_lock_);
                self->idle_.notify_all();
                done = std::exchange(self->on_idle_, nullptr);
            }
            if (done) done();
        }
    };
    std::string name = command->text;
    if (router_.is_sync(name) && run_sync_) {
        run_sync_([self, name, args, reply] { self->router_.invoke(name, args, self->runtime_, reply); });
    } else {
        router_.invoke(name, args, runtime_, reply);
    }
}

void LineSession::when_idle(std::function<void()> done) {
    {
        std::lock_guard lock(idle_lock_);
        if (in_flight_.load() != 0) {
            on_idle_ = std::move(done);
            return;
        }
    }
    done();
}

void LineSession::forget_idle() {
    std::function<void()> dropped;
    {
        std::lock_guard lock(idle_lock_);
        dropped.swap(on_idle_);
    }
}

void LineSession::wait_idle() {
    std::unique_lock lock(idle_lock_);
    idle_.wait(lock, [&] { return in_flight_.load() == 0; });
}

}  // namespace zbc
