#pragma once
// A shared module carried inside an executable file (a section added at
// build time) and loaded from memory. The program stays one file, yet only
// the run modes that need the module map it and the libraries it needs.
#include <filesystem>
#include <string_view>

namespace korvane::platform {

class EmbeddedModule {
public:
    // Loads the module of `section` from `file`. The module stays loaded
    // until the process ends. Throws SetupError with the reason.
    static EmbeddedModule Load(const std::filesystem::path& file, std::string_view section);
    // The same from the running executable itself, also when its file was
    // replaced on disk since it started (the module always matches the code).
    static EmbeddedModule LoadOwn(std::string_view section);

    // The address of an exported symbol; throws SetupError when it is missing.
    void* Symbol(const char* name) const;

private:
    explicit EmbeddedModule(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace korvane::platform
