#pragma once
// Shared libraries opened by the first call that needs them, so that a start which makes no such call
// never maps them or what they bring (libcurl alone brings some thirty): the command line and the
// headless start load only what every run uses. Opened libraries stay for the rest of the process.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zbc {

class Library {
public:
    // The first of `files` that loads (each a file name the system's loader looks up, or a path), with
    // every symbol resolved now. The error names the files and the loader's reason.
    static Result<Library> open(const std::vector<std::string>& files);

    // The address of `name` in this library, or an error naming it.
    [[nodiscard]] Result<void*> symbol(const char* name) const;

    // Sets `f` to the function `name`; gives false, and adds the name to `missing`, when it is not there.
    template <class F>
    bool bind(F*& f, const char* name, std::string& missing) const {
        auto s = symbol(name);
        if (!s) {
            missing += (missing.empty() ? "" : ", ") + std::string(name);
            return false;
        }
        f = reinterpret_cast<F*>(*s);
        return true;
    }

    [[nodiscard]] const std::string& file() const { return file_; }

private:
    Library(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
    void* handle_;
    std::string file_;
};

// Where to look for version `major` of library `name` (without its "lib"), for Library::open: on Linux
// its file name, libcurl.so.4, which the system's loader finds; on macOS libcurl.4.dylib in the folders
// the build found the libraries in (Homebrew keeps curl and libarchive out of the loader's path), then
// the bare name.
std::vector<std::string> shared_library(std::string_view name, int major);

}  // namespace zbc
