#include "core/base/library.hpp"

#include <dlfcn.h>

namespace zbc {

Result<Library> Library::open(const std::vector<std::string>& files) {
    std::string why;
    for (const auto& f : files) {
        // Local: the functions are reached only through symbol(), never by another library's lookup.
        if (void* h = ::dlopen(f.c_str(), RTLD_NOW | RTLD_LOCAL)) return Library(h, f);
        const char* e = ::dlerror();
        why += (why.empty() ? "" : "; ") + (e != nullptr ? std::string(e) : f + ": unknown error");
    }
    std::string names;
    for (const auto& f : files) names += (names.empty() ? "" : " or ") + f;
    return fail(names + " could not be loaded", why);
}

Result<void*> Library::symbol(const char* name) const {
    ::dlerror();
    void* s = ::dlsym(handle_, name);
    if (s == nullptr) {
        const char* e = ::dlerror();
        return fail(file_ + " has no " + name, e != nullptr ? e : "");
    }
    return s;
}

}  // namespace zbc
