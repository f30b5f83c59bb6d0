#include "core/instance/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/identity.hpp"

namespace zbc {
namespace {

using Clock = std::chrono::steady_clock;
using FailureKind = InstanceFailure::Kind;
using Stage = InstanceFailure::Stage;
// The result as a value, or with `as_text` as the instance wrote it.
struct Got {
    Json value;
    std::string text;
};
using Called = std::expected<Got, InstanceFailure>;

// Every request carries this id; its answer is the line that repeats it.
constexpr int our_id = 1;
constexpr std::string_view our_id_text = "1";
// The most one read takes.
constexpr std::size_t read_chunk = 64u << 10;
// An instance whose backlog is full (it accepts slowly) is tried again after this pause.
constexpr Millis connect_retry{10};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<InstanceFailure> failure(FailureKind kind, Stage stage, std::string text = {}) {
    return std::unexpected(InstanceFailure{kind, stage, std::move(text)});
}

enum class Wait { Ready, TimedOut, Failed };

// Waits for `events` on fd until `end`. A signal only shortens one poll: the deadline stays.
Wait wait_fd(int fd, short events, Clock::time_point end) {
    while (true) {
        // Rounded up, so the wait never ends before `end`.
        auto left = std::chrono::ceil<Millis>(end - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r > 0) return Wait::Ready;
        if (r < 0 && errno != EINTR) return Wait::Failed;
    }
}

std::optional<InstanceFailure> connect_to(int fd, const std::filesystem::path& socket, Clock::time_point end) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // instance_paths made sure the path fits.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    while (true) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return std::nullopt;
        int e = errno;
        if (e == EAGAIN) {
            auto left = end - Clock::now();
            if (left <= Clock::duration::zero()) return InstanceFailure{FailureKind::TimedOut, Stage::Connect, {}};
            std::this_thread::sleep_for(std::min<Clock::duration>(left, connect_retry));
            continue;
        }
        if (e == EINPROGRESS || e == EALREADY || e == EINTR) {
            // The connection goes on without us: its outcome is the socket's error once it is writable.
            Wait w = wait_fd(fd, POLLOUT, end);
            if (w == Wait::TimedOut) return InstanceFailure{FailureKind::TimedOut, Stage::Connect, {}};
            if (w == Wait::Failed) return InstanceFailure{FailureKind::System, Stage::Connect, os_error_text(errno)};
            socklen_t len = sizeof e;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
            if (e == 0) return std::nullopt;
        }
        if (e == ENOENT || e == ECONNREFUSED) return InstanceFailure{FailureKind::NotRunning, Stage::Connect, {}};
        return InstanceFailure{FailureKind::System, Stage::Connect, os_error_text(e)};
    }
}

// The answer in `line`, or none when the line is not ours: an event, another id, not JSON at all.
std::optional<Called> answer_in(std::string_view line, bool as_text) {
    auto doc = parse_json(line);
    if (!doc || doc->type != JsonNode::Type::Object) return std::nullopt;
    const JsonNode* id = doc->find("id");
    if (id == nullptr || id->type != JsonNode::Type::Number || id->text != our_id_text) return std::nullopt;
    const JsonNode* ok = doc->find("ok");
    if (ok != nullptr && ok->type == JsonNode::Type::Bool) {
        if (ok->boolean) {
            const JsonNode* result = doc->find("result");
            if (as_text)
                return Called(Got{nullptr, result != nullptr ? std::string(line.substr(result->begin, result->end - result->begin))
                                                             : std::string("null")});
            return Called(Got{result != nullptr ? to_json(*result) : Json(nullptr), {}});
        }
        const JsonNode* error = doc->find("error");
        if (error != nullptr && error->type == JsonNode::Type::String)
            return Called(failure(FailureKind::Refused, Stage::Answer, error->text));
    }
    return Called(failure(FailureKind::Unreadable, Stage::Answer));
}

// A non-blocking socket (so that no call outlasts the deadline) connected to the instance, whose peer
// is checked to be this user.
std::expected<int, InstanceFailure> open_socket(const InstancePaths& paths, Clock::time_point end) {
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return failure(FailureKind::System, Stage::Open, os_error_text(errno));
    int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return failure(FailureKind::System, Stage::Open, os_error_text(errno));
    if (auto failed = connect_to(s.fd, paths.socket, end)) return std::unexpected(std::move(*failed));
    if (!peer_is_this_user(s.fd)) return failure(FailureKind::Foreign, Stage::Connect);
    return std::exchange(s.fd, -1);
}

// Sends one request line, whole, before `end`.
std::optional<InstanceFailure> send_request(int fd, const Json& id, std::string_view command, const Json& args,
                                            Clock::time_point end) {
    Json request = Json::object();
    request["id"] = id;
    request["command"] = command;
    request["args"] = args;
    const std::string line = compact(request) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        Wait w = wait_fd(fd, POLLOUT, end);
        if (w == Wait::TimedOut) return failure(FailureKind::TimedOut, Stage::Send).error();
        if (w == Wait::Failed) return failure(FailureKind::System, Stage::Send, os_error_text(errno)).error();
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
            if (e == EPIPE || e == ECONNRESET) return failure(FailureKind::HungUp, Stage::Send).error();
            return failure(FailureKind::System, Stage::Send, os_error_text(e)).error();
        }
        sent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

Called exchange(const InstancePaths& paths, std::string_view command, const Json& args, Millis limit, bool as_text) {
    const auto end = Clock::now() + limit;
    auto opened = open_socket(paths, end);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Fd s{*opened};

    if (auto failed = send_request(s.fd, our_id, command, args, end)) return std::unexpected(std::move(*failed));

    // The instance announces changes to every connection, so events may come before the answer, in any
    // number and split across reads.
    std::string buf;
    std::size_t start = 0;    // where the line being read begins
    std::size_t scanned = 0;  // how far no line end was found
    while (true) {
        for (std::size_t nl = buf.find('\n', scanned); nl != std::string::npos; nl = buf.find('\n', scanned)) {
            if (nl - start >= instance_max_answer) return failure(FailureKind::TooLong, Stage::Answer);
            auto answer = answer_in(std::string_view(buf).substr(start, nl - start), as_text);
            start = scanned = nl + 1;
            if (answer) return std::move(*answer);
        }
        buf.erase(0, start);
        start = 0;
        scanned = buf.size();
        if (buf.size() >= instance_max_answer) return failure(FailureKind::TooLong, Stage::Answer);
        Wait w = wait_fd(s.fd, POLLIN, end);
        if (w == Wait::TimedOut) return failure(FailureKind::TimedOut, Stage::Answer);
        if (w == Wait::Failed) return failure(FailureKind::System, Stage::Answer, os_error_text(errno));
        const std::size_t had = buf.size();
        buf.resize(had + read_chunk);
        ssize_t n = ::recv(s.fd, buf.data() + had, read_chunk, 0);
        int e = errno;
        buf.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        // An instance that is ending closes its connections unanswered.
        if (n == 0) return failure(FailureKind::HungUp, Stage::Answer);
        if (n < 0) {
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
            if (e == ECONNRESET) return failure(FailureKind::HungUp, Stage::Answer);
            return failure(FailureKind::System, Stage::Answer, os_error_text(e));
        }
    }
}

}  // namespace

std::expected<Json, InstanceFailure> call_instance(const InstancePaths& paths, std::string_view command,
                                                   const Json& args, Millis limit) {
    auto got = exchange(paths, command, args, limit, false);
    if (!got) return std::unexpected(std::move(got.error()));
    return std::move(got->value);
}

std::expected<InstanceStream, InstanceFailure> InstanceStream::open(const InstancePaths& paths, Millis limit) {
    auto opened = open_socket(paths, Clock::now() + limit);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return InstanceStream(*opened);
}

InstanceStream::InstanceStream(InstanceStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}

InstanceStream& InstanceStream::operator=(InstanceStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buf_ = std::move(other.buf_);
    }
    return *this;
}

InstanceStream::~InstanceStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool InstanceStream::send(const Json& id, std::string_view command, const Json& args, Millis limit) {
    return fd_ >= 0 && !send_request(fd_, id, command, args, Clock::now() + limit);
}

bool InstanceStream::read(std::vector<std::string>& lines) {
    if (fd_ < 0) return false;
    bool open = true;
    while (true) {
        const std::size_t had = buf_.size();
        buf_.resize(had + read_chunk);
        ssize_t n = ::recv(fd_, buf_.data() + had, read_chunk, 0);
        int e = errno;
        buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        if (n < 0 && e == EINTR) continue;
        if (n == 0 || (e != EAGAIN && e != EWOULDBLOCK)) open = false;
        break;
    }
    std::size_t start = 0;
    for (std::size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n', start)) {
        lines.push_back(buf_.substr(start, nl - start));
        start = nl + 1;
    }
    buf_.erase(0, start);
    // More than the instance ever sends in one line: the stream is not what it should be.
    if (buf_.size() >= instance_max_answer) open = false;
    return open;
}

std::expected<InstanceReply, InstanceTrouble> ask_instance(const std::string& command, const Json& args, bool as_text) {
    auto trouble = [](std::string text) { return std::unexpected(InstanceTrouble{false, std::move(text)}); };
    auto folder = data_folder();
    if (!folder) return trouble(folder.error().message);
    auto paths = instance_paths(*folder);
    if (!paths) return trouble(paths.error().message);
    const Millis limit = timings().commandLineAnswer;
    auto answer = exchange(*paths, command, args, limit, as_text);
    if (answer) return InstanceReply{true, std::move(answer->value), std::move(answer->text), {}};
    const InstanceFailure& f = answer.error();
    switch (f.kind) {
        case FailureKind::Refused:
            return InstanceReply{false, nullptr, {}, f.text};
        // An answer that is not one is taken as a refusal without a reason.
        case FailureKind::Unreadable:
            return InstanceReply{false, nullptr, {}, "The request was refused."};
        case FailureKind::NotRunning:
            return std::unexpected(
                InstanceTrouble{true, fmt::format("{} is not running. Start it first ({}, or {} --headless --serve).",
                                                  identity::product, identity::package, identity::package)});
        case FailureKind::Foreign:
            return trouble(fmt::format("The instance socket {} belongs to another user.", paths->socket.string()));
        case FailureKind::TooLong:
            return trouble(fmt::format("The running {} gave an answer too long to read.", identity::product));
        case FailureKind::HungUp:
        case FailureKind::TimedOut:
        case FailureKind::System:
            break;
    }
    switch (f.stage) {
        case Stage::Open:
            return trouble(fmt::format("Could not open a local socket: {}", f.text));
        case Stage::Connect:
            if (f.kind == FailureKind::System)
                return trouble(
                    fmt::format("Could not reach {} at {}: {}", identity::product, paths->socket.string(), f.text));
            [[fallthrough]];
        case Stage::Send:
            return trouble(fmt::format("The running {} did not take the request.", identity::product));
        case Stage::Answer:
            if (f.kind == FailureKind::TimedOut)
                return trouble(
                    fmt::format("The running {} did not answer within {} s.", identity::product, limit.count() / 1000));
            return trouble(fmt::format("The running {} closed the connection without answering.", identity::product));
    }
    std::unreachable();
}

}  // namespace zbc
