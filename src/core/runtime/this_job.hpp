#pragma once
// For code that runs as a blocking job and waits in poll() or libcurl, without the rest of the runtime.

namespace zbc {

class Runtime;

// What a job posted by `blocking(Runtime&, …)` can ask about the runtime that runs it; outside such a
// job, nothing is closing and the descriptor is -1.
namespace this_job {
[[nodiscard]] bool closing();
[[nodiscard]] int closing_fd();
// Sets the runtime for the jobs of this thread while it lives.
class Scope {
public:
    explicit Scope(const Runtime& r);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const Runtime* outer_;
};
}  // namespace this_job

}  // namespace zbc
