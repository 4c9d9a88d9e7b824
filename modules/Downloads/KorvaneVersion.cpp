/*
 * Parses "x.y.z" release versions and keeps each number as its decimal text, so versions compare
 * correctly for numbers of any length without integer overflow. Parse checks the whole text
 * against one pattern and stores its three captured numbers. operator<=> compares those numbers
 * from left to right, and the first difference decides.
 */
#include "modules/Downloads/KorvaneVersion.h"

#include "common/Regex.h"

namespace korvane {

namespace {

const Regex& VersionPattern() {
    // \z, not $: a trailing line feed is not part of a version.
    static const Regex pattern(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\z)");
    return pattern;
}

// Decimal numbers without leading zeros: the longer is the larger.
std::strong_ordering CompareNumbers(const std::string& a, const std::string& b) {
    // Example: "10" against "9" has sizes 2 and 1, so it is greater. "12" against "19" has the
    // same size, so the character comparison gives less. This holds only because the pattern rules
    // out leading zeros, so "010" never reaches here.
    if (a.size() != b.size()) return a.size() <=> b.size();
    int order = a.compare(b);
    return order < 0 ? std::strong_ordering::less
                     : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

bool IsVersionText(std::string_view text) { return VersionPattern().Matches(text); }

}  // namespace

std::optional<KorvaneVersion> KorvaneVersion::Parse(std::string_view text) {
    if (!IsVersionText(text)) return std::nullopt;
    // The pattern is matched again to get its captures. Group 0 is the whole text and groups 1 to
    // 3 are the numbers, e.g. "1.20.3" gives "1", "20" and "3".
    auto groups = VersionPattern().Search(text);
    if (!groups || groups->size() < 4) return std::nullopt;
    KorvaneVersion version;
    for (int i = 0; i < 3; ++i) version.parts_[i] = (*groups)[static_cast<std::size_t>(i) + 1];
    version.text_ = std::string(text);
    return version;
}

KorvaneVersion KorvaneVersion::Of(unsigned major, unsigned minor, unsigned patch) {
    // to_string never writes leading zeros, so the built text always matches and the optional is
    // never empty; Of(1, 2, 3) gives "1.2.3".
    return *Parse(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
}

std::strong_ordering KorvaneVersion::operator<=>(const KorvaneVersion& other) const {
    for (int i = 0; i < 3; ++i) {
        if (auto order = CompareNumbers(parts_[i], other.parts_[i]); order != 0) return order;
    }
    return std::strong_ordering::equal;
}

bool IsKorvaneVersion(std::string_view text) { return IsVersionText(text); }

}  // namespace korvane
