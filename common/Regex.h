#pragma once
// The one regular-expression engine of the system (PCRE2, UTF mode).
// A compiled Regex is immutable and safe to share between threads.
// \d, \w and \s are ASCII classes; IgnoreCase folds letters of any script.
// A pattern that exceeds the engine's match limit throws std::runtime_error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class Regex {
public:
    enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4 };

    // Throws std::invalid_argument for a pattern that does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = None);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // True when the pattern matches somewhere in the text (anchors are the
    // pattern's own). Bytes of invalid UTF-8 are never part of a match.
    bool Matches(std::string_view text) const;
    // The whole match and its groups (empty string for an unset group).
    std::optional<std::vector<std::string>> Search(std::string_view text) const;
    // Replaces every match; $1..$9 in the replacement name groups, $0 the
    // whole match, $$ is a dollar sign.
    std::string ReplaceAll(std::string_view text, std::string_view replacement) const;
    // How many matches ReplaceAll would replace.
    std::size_t CountMatches(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
