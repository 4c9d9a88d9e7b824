/*
 * Checks relative paths against Windows naming rules and builds a case-folded key for comparing
 * them. CheckRelativePath returns Syntax as soon as it meets one, even after a name fault was
 * recorded. Name faults are only remembered until the end. WindowsPathKey upper-cases through the
 * wide ctype facet of the C.UTF-8 locale, looked up once. It falls back to ASCII when that locale
 * cannot be built.
 */
#include "common/WindowsPath.h"

#include "common/Utf.h"

#include <locale>

namespace korvane {
namespace {

bool IsNameFault(std::string_view segment) {
    for (unsigned char c : segment) {
        if (c < 32) return true;
        if (std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
    }
    // back() needs a non-empty segment. The checks for empty, leading, trailing and doubled
    // slashes leave none empty.
    if (segment.back() == '.' || segment.back() == ' ') return true;
    return IsReservedDeviceName(segment);
}

const std::ctype<wchar_t>* UnicodeCase() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale locale("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(locale);
        } catch (const std::exception&) {
            return nullptr;  // ASCII folding only
        }
    }();
    return facet;
}

}  // namespace

bool IsReservedDeviceName(std::string_view segment) {
    // The stem stops at the first dot, so "nul.txt" and "Com1.tar.gz" are reserved, while "COM0"
    // and "LPT10" are not.
    const std::string stem = AsciiUpper(segment.substr(0, segment.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

RelativePathFault CheckRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return RelativePathFault::Syntax;
    if (path.find_first_of("\\:%") != std::string_view::npos) return RelativePathFault::Syntax;
    if (path.find("//") != std::string_view::npos) return RelativePathFault::Syntax;
    bool badName = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return RelativePathFault::Syntax;
        if (IsNameFault(segment)) badName = true;
        start = end + 1;
    }
    return badName ? RelativePathFault::Name : RelativePathFault::None;
}

std::string WindowsPathKey(std::string_view path) {
    const std::ctype<wchar_t>* facet = UnicodeCase();
    if (facet == nullptr) return AsciiUpper(path);
    std::u16string units = Utf8ToUtf16(path);
    for (char16_t& unit : units) {
        // Surrogates are skipped. A result outside one unit or inside the surrogate range is
        // dropped, so the key keeps the input's unit count.
        if (unit < 0xD800 || unit > 0xDFFF) {
            const wchar_t upper = facet->toupper(static_cast<wchar_t>(unit));
            if (upper >= 0 && upper <= 0xFFFF && (upper < 0xD800 || upper > 0xDFFF)) unit = static_cast<char16_t>(upper);
        }
    }
    return Utf16ToUtf8(units);
}

}  // namespace korvane
