#pragma once
// A TCP fixture on 127.0.0.1 that plays a scripted peer per connection and keeps the bytes each
// connection sent, for probing programs this machine does not have.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zbc::test {

class RawServer {
public:
    // Plays one connection on its own thread. `fd` is closed by the server afterwards.
    using Handler = std::function<void(int fd, RawServer& server)>;

    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] bool stopping() const { return stop_; }
    // Bytes received, one entry per connection in the order they were accepted.
    [[nodiscard]] std::vector<std::string> received() const;
    [[nodiscard]] int connections() const;
    // Waits until at least `n` connections were handled to their end.
    bool wait_done(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Helpers for handlers. Every read is recorded under the connection's slot.
    std::string read_n(int fd, int slot, std::size_t n, std::chrono::milliseconds limit);
    // Reads until the peer closes or the server stops.
    void drain(int fd, int slot);
    static bool send_all(int fd, std::string_view bytes);

    // Common peers.
    static Handler speak_first(std::string bytes);                  // send, then drain
    static Handler answer_after(std::size_t n, std::string bytes);  // read n bytes, send, drain
    static Handler answer_after_and_close(std::size_t n, std::string bytes);
    static Handler silent();         // drain only
    static Handler close_at_once();  // close without a byte

    // The slot of the connection running on this thread.
    static int slot();

private:
    void accept_loop();
    void record(int slot, std::string_view bytes);

    Handler handler_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> received_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    int done_ = 0;
};

// MySQL packet framing: 3-byte little-endian length, sequence number, payload.
std::string mysql_packet(std::uint8_t seq, std::string_view payload);
// A protocol-10 greeting carrying `version`, padded so that the payload is `length` bytes when given.
std::string mysql_greeting(std::string_view version, std::size_t length = 0);
std::string le32(std::uint32_t v);

}  // namespace zbc::test
