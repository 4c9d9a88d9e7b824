/*
 * Opens a shared library by name with every symbol bound at load time, kept local to this handle
 * and never unloaded, and looks up its functions by name. Either failure throws SetupError naming
 * the library.
 */
#include "platform/LoadedLibrary.h"

#include "common/Errors.h"

#include <dlfcn.h>

namespace korvane::platform {

namespace {

// dlerror hands out its message only once, so this must run right after the failing call.
std::string LoaderReason() {
    const char* reason = ::dlerror();
    return reason != nullptr ? reason : "nieznany błąd";
}

}  // namespace

// The stale dlerror message is cleared first, so a failure reports dlopen's own reason.
LoadedLibrary::LoadedLibrary(const std::string& soname) : soname_(soname) {
    ::dlerror();
    // Local: its symbols resolve nothing else in the process. Never closed.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) throw SetupError("Nie załadowano biblioteki " + soname_ + ": " + LoaderReason());
}

void* LoadedLibrary::Symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
        throw SetupError("Biblioteka " + soname_ + " nie udostępnia funkcji " + std::string(name) + ".");
    }
    return address;
}

}  // namespace korvane::platform
