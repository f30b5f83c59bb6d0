#pragma once
// The one client of the instance socket: it connects only to this user's instance, sends one request
// and reads past the events to the answer carrying its id, all within one deadline. The command line,
// the doctor and a second launch's "show" all talk to the running instance through it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/paths.hpp"
#include "core/base/timings.hpp"

namespace zbc {

// The most the instance queues for one connection besides one longer answer; a peer that lets more
// wait is closed.
inline constexpr std::size_t instance_max_queued = 8u << 20;
// The longest answer line the client reads: room for a list of everything the store can hold, so keep
// it well above the largest connections.json the store reads.
inline constexpr std::size_t instance_max_answer = std::size_t{64} << 20;

// Why a request got no result.
struct InstanceFailure {
    enum class Kind {
        NotRunning,  // nothing at the socket's path, or nothing accepts there
        Foreign,     // the socket belongs to another user
        HungUp,      // the instance closed the connection unanswered: it is ending
        TimedOut,    // the deadline passed
        Refused,     // the instance answered ok:false; `text` is its error
        Unreadable,  // the line carrying our id is not an answer
        TooLong,     // the answer is longer than the instance ever sends
        System,      // a call failed; `text` is the system's error
    };
    // How far the exchange got: the request was taken only once Answer is reached.
    enum class Stage { Open, Connect, Send, Answer };
    Kind kind;
    Stage stage;
    std::string text;
};

// Sends {"id", "command", "args"} to the instance at `paths` and gives the result of its answer.
std::expected<Json, InstanceFailure> call_instance(const InstancePaths& paths, std::string_view command,
                                                   const Json& args, Millis limit);

// A lasting connection to the instance, for a tray attached to an instance it did not start: requests
// go out as lines, and answers and events come back as lines, read whenever the descriptor is readable.
class InstanceStream {
public:
    static std::expected<InstanceStream, InstanceFailure> open(const InstancePaths& paths, Millis limit);
    InstanceStream(InstanceStream&& other) noexcept;
    InstanceStream& operator=(InstanceStream&& other) noexcept;
    InstanceStream(const InstanceStream&) = delete;
    InstanceStream& operator=(const InstanceStream&) = delete;
    ~InstanceStream();

    // For the caller's own wait for input.
    [[nodiscard]] int fd() const { return fd_; }
    // Sends {"id", "command", "args"} as one line, waiting up to `limit` for room; false when it could not.
    bool send(const Json& id, std::string_view command, const Json& args, Millis limit);
    // Appends the whole lines that came so far without waiting; false once the instance hung up (the
    // lines read before are still given).
    bool read(std::vector<std::string>& lines);

private:
    explicit InstanceStream(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buf_;
};

// True when the other end of a connected Unix socket runs as this user (the server's check too).
bool peer_is_this_user(int fd);

// ---- the command line's and the doctor's view ----

// One answer of the running instance over its socket.
struct InstanceReply {
    bool ok = false;
    Json result;        // null when asked for the text
    std::string text;   // with `as_text`: the result as the instance wrote it (compact JSON)
    std::string error;  // when !ok
};
// Why no answer came: no instance runs, or the exchange failed.
struct InstanceTrouble {
    bool not_running = false;
    std::string text;
};
// Sends one command to the instance of this user's data folder and waits for its answer; never starts
// an instance. With `as_text` the result is checked by the strict reader and kept as its text only: what
// `--json` prints, without building a value of a long list only to write it out again.
std::expected<InstanceReply, InstanceTrouble> ask_instance(const std::string& command, const Json& args,
                                                           bool as_text = false);

}  // namespace zbc
