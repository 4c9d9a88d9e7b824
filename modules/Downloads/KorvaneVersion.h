#pragma once
// Release versions: three dot-separated decimal numbers without leading
// zeros, compared as numbers of any length.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class KorvaneVersion {
public:
    // Nothing unless text matches ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$.
    static std::optional<KorvaneVersion> Parse(std::string_view text);
    static KorvaneVersion Of(unsigned major, unsigned minor, unsigned patch);

    std::strong_ordering operator<=>(const KorvaneVersion& other) const;
    bool operator==(const KorvaneVersion& other) const { return (*this <=> other) == 0; }
    const std::string& Text() const { return text_; }

private:
    std::string parts_[3];
    std::string text_;
};

bool IsKorvaneVersion(std::string_view text);

}  // namespace korvane
