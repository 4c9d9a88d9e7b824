#pragma once
// A shared library loaded when it is first needed rather than at every start
// of the executable. KorvaneSETUP.exe is started once for every HTTP request
// of the engine (--http-worker); a library such a request never uses (the
// package archive reader) would otherwise be mapped and relocated in each of
// those processes. The library is found as a linked one is (by its soname,
// the dynamic loader's search) and stays loaded until the process ends, so
// the functions taken from it stay valid.
#include <string>

namespace korvane::platform {

class LoadedLibrary {
public:
    // Throws SetupError naming the library and the loader's reason.
    explicit LoadedLibrary(const std::string& soname);

    // The function `name` of the library; throws SetupError when it has none.
    template <typename Function>
    Function Get(const char* name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }

private:
    void* Symbol(const char* name) const;

    std::string soname_;
    void* handle_ = nullptr;
};

}  // namespace korvane::platform
