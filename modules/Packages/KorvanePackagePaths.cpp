/*
 * Checks paths named by a package. ResolvePackagePath turns a relative path into a full path below
 * a root after syntax, name, containment and symbolic-link checks. TestProtectedPackagePath tells
 * which relative paths a package must not touch.
 */
#include "modules/Packages/KorvanePackagePaths.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "common/WindowsPath.h"
#include "platform/Files.h"

namespace korvane {

namespace fs = std::filesystem;

fs::path ResolvePackagePath(const fs::path& root, std::string_view relative) {
    switch (CheckRelativePath(relative)) {
        case RelativePathFault::Syntax: throw SetupError(std::string(kKorvaneInvalidPackagePath));
        case RelativePathFault::Name: throw SetupError(std::string(kKorvaneForbiddenFileName));
        case RelativePathFault::None: break;
    }
    // Both sides are made absolute and normalized so the prefix test compares like with like. The
    // added slash keeps a sibling such as "/opt/app2/x" from passing as inside "/opt/app".
    const fs::path base = fs::absolute(root).lexically_normal();
    const fs::path full = (base / fs::path(std::string(relative))).lexically_normal();
    std::string prefix = base.string();
    if (!prefix.ends_with('/')) prefix += '/';
    if (!full.string().starts_with(prefix)) throw SetupError(std::string(kKorvaneOutsideFolder));
    if (platform::FirstSymlinkInChain(full)) throw SetupError(std::string(kKorvaneLinkInFolder));
    return full;
}

bool TestProtectedPackagePath(std::string_view component, std::string_view relative) {
    static const Regex payloadHeader(
        "^database-payload/payload/engine/include/mysql/server/private/(?:(?:atomic|providers|providers/lzo)/)?"
        "[A-Za-z0-9_-]+\\.h$");
    // This check comes first. It lets KorvaneSRV ship these payload headers even though their path
    // contains a "private" segment.
    if (component == "KorvaneSRV" && payloadHeader.Matches(relative)) return false;
    std::size_t start = 0;
    // Every segment is lower-cased and checked. One segment named logs, data or private, or
    // starting with a dot, protects the whole path, e.g. "Data/a.txt" or ".git/x".
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string segment = AsciiLower(relative.substr(start, end - start));
        if (segment == "logs" || segment == "data" || segment == "private" || segment.starts_with('.')) return true;
        start = end + 1;
    }
    const std::string lower = AsciiLower(relative);
    // Suffixes are matched case-insensitively, e.g. "conf/App.INI" is protected.
    return lower.ends_with(".ini") || lower.ends_with(".log") || lower.ends_with(".dpapi");
}

}  // namespace korvane
