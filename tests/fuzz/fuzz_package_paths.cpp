// Package entry names, receipt and journal paths from outside. Must never
// crash; a path the rules accept never leaves the program folder and never
// names a parent, a drive, a stream or a device.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/WindowsPath.h"
#include "modules/Packages/KorvanePackagePaths.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path root = "/nonexistent-korvane-fuzz/ProgramFiles/KORVANE/KorvaneTCR";
    (void)korvane::WindowsPathKey(path);
    (void)korvane::TestProtectedPackagePath("KorvaneSRV", path);
    const bool accepted = korvane::CheckRelativePath(path) == korvane::RelativePathFault::None;
    std::filesystem::path full;
    try {
        full = korvane::ResolvePackagePath(root, path);
    } catch (const korvane::SetupError&) {
        if (accepted) std::abort();  // the only other refusal is a link, and nothing exists here
        return 0;
    }
    if (!accepted) std::abort();
    const std::string text = full.string();
    if (text.rfind(root.string() + "/", 0) != 0) std::abort();
    if (path.find_first_of("\\:") != std::string_view::npos) std::abort();
    for (const auto& part : std::filesystem::path(std::string(path))) {
        const std::string segment = part.string();
        if (segment == ".." || segment == "." || segment.empty() || korvane::IsReservedDeviceName(segment)) std::abort();
    }
    return 0;
}
