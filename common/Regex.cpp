#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/Regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace korvane {

namespace {

std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
        return "PCRE2 error " + std::to_string(code);
    }
    return reinterpret_cast<const char*>(buffer);
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The next character start after pos. Invalid UTF-8 is stepped over one byte
// at a time, which is all PCRE2_MATCH_INVALID_UTF asks for.
std::size_t NextCharacter(std::string_view text, std::size_t pos) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
        ++pos;
    }
    return pos;
}

// PCRE2 10.42 in invalid-UTF mode lets \z and \Z match where an invalid
// byte begins, so "^[0-9]+\z" took "12\xEC/../evil". "$" outside multiline
// mode respects the real end, so both are compiled in terms of it: \Z is
// "$" and \z is "$" not before a final line feed. Escaped pairs, \Q…\E
// quotes and character classes are copied as written.
std::string WithSubjectEndAnchors(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool quoted = false;
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (quoted) {
            if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'E') {
                quoted = false;
                out += "\\E";
                ++i;
            } else {
                out += c;
            }
            continue;
        }
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[++i];
            if (next == 'Q') {
                quoted = true;
                out += "\\Q";
            } else if (!inClass && next == 'z') {
                out += "(?-m:$)(?!\\n)";
            } else if (!inClass && next == 'Z') {
                out += "(?-m:$)";
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (inClass) {
            if (c == ']') inClass = false;
        } else if (c == '[') {
            inClass = true;
            out += c;
            // A ']' (after an optional '^') right after '[' is a member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }

    // A fresh match block per call keeps a shared Regex safe between threads.
    MatchData NewMatchData() const {
        MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!data) {
            throw std::bad_alloc();
        }
        return data;
    }

    // True on a match at or after start; false when there is none.
    bool Find(std::string_view text, std::size_t start, std::uint32_t options, pcre2_match_data* data) const {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                                   data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            return false;
        }
        if (rc < 0) {
            // Match or depth limit: a pattern that backtracks without end must
            // not pass for "no match".
            throw std::runtime_error("Regex: " + ErrorText(rc));
        }
        return true;
    }

    // Calls found(begin, end) for every match from the start on, as a global
    // replacement visits them: after an empty match a non-empty one at the
    // same place is tried first, else the search moves one character on.
    template <class Found>
    void ForEach(std::string_view text, pcre2_match_data* data, Found&& found) const {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        std::size_t start = 0;
        std::uint32_t options = 0;
        while (start <= text.size()) {
            if (!Find(text, start, options, data)) {
                if (options == 0) break;
                options = 0;
                start = NextCharacter(text, start);
                continue;
            }
            const std::size_t begin = ovector[0];
            const std::size_t end = ovector[1];
            found(begin, end);
            start = end;
            options = begin == end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
            if (begin == end && end == text.size()) break;
        }
    }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (flags & IgnoreCase) options |= PCRE2_CASELESS;
    if (flags & Multiline) options |= PCRE2_MULTILINE;
    if (flags & DotAll) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::string compiled = WithSubjectEndAnchors(pattern);
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(), options, &error,
                                &offset, nullptr);
    if (impl_->code == nullptr) {
        throw std::invalid_argument("Invalid regular expression at offset " + std::to_string(offset) + ": " +
                                    ErrorText(error));
    }
    // No JIT: PCRE2 10.42's JIT with PCRE2_MATCH_INVALID_UTF never lets \S,
    // \D or \W match a multi-byte character (fixed upstream in 10.43). The
    // interpreter gives the right answers; our patterns run on short texts.
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::Matches(std::string_view text) const {
    const MatchData data = impl_->NewMatchData();
    return impl_->Find(text, 0, 0, data.get());
}

std::optional<std::vector<std::string>> Regex::Search(std::string_view text) const {
    const MatchData data = impl_->NewMatchData();
    if (!impl_->Find(text, 0, 0, data.get())) {
        return std::nullopt;
    }
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    std::vector<std::string> result;
    result.reserve(groups + 1);
    for (std::uint32_t i = 0; i <= groups; ++i) {
        if (i < pairs && ovector[2 * i] != PCRE2_UNSET) {
            result.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        } else {
            result.emplace_back();
        }
    }
    return result;
}

// $0..$9 name the match and its groups, "$$" is a dollar sign; any other "$"
// (including a group the pattern does not have) stays as written.
std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
    const MatchData data = impl_->NewMatchData();
    std::uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());

    const auto appendReplacement = [&](std::string& out) {
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const char c = replacement[i];
            if (c == '$' && i + 1 < replacement.size()) {
                const char next = replacement[i + 1];
                if (next == '$') {
                    out.push_back('$');
                    ++i;
                    continue;
                }
                if (next >= '0' && next <= '9' && static_cast<std::uint32_t>(next - '0') <= groups) {
                    const std::size_t group = static_cast<std::size_t>(next - '0');
                    if (ovector[2 * group] != PCRE2_UNSET) {
                        out.append(text.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
                    }
                    ++i;
                    continue;
                }
            }
            out.push_back(c);
        }
    };

    std::string out;
    std::size_t copied = 0;  // text before this offset is already in out
    impl_->ForEach(text, data.get(), [&](std::size_t begin, std::size_t end) {
        out.append(text.substr(copied, begin - copied));
        appendReplacement(out);
        copied = end;
    });
    out.append(text.substr(copied));
    return out;
}

std::size_t Regex::CountMatches(std::string_view text) const {
    const MatchData data = impl_->NewMatchData();
    std::size_t count = 0;
    impl_->ForEach(text, data.get(), [&](std::size_t, std::size_t) { ++count; });
    return count;
}

}  // namespace korvane
