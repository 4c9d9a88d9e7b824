#include "modules/SetupLog/KorvaneLogMask.h"

#include "common/Encoding.h"
#include "common/Regex.h"
#include "common/Utf.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace korvane {

namespace {

constexpr std::u16string_view kSecretMark = u"[SECRET]";

// Wipes a buffer that held secrets when it goes out of scope.
class WipeOnExit {
public:
    explicit WipeOnExit(std::u16string& text) : text_(text) {}
    ~WipeOnExit() { Cleanse(text_.data(), text_.size() * sizeof(char16_t)); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::u16string& text_;
};

// Simple case folding for the scripts a school's secrets are typed in:
// Latin (with the Polish letters), Greek and Cyrillic. Anything else is
// compared as it stands.
char16_t FoldCase(char16_t c) {
    if (c < 0x80) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return static_cast<char16_t>(c + 32);
    }
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) {
            return c;  // no simple pair
        }
        if (c == 0x178) {
            return 0xFF;
        }
        // Capitals sit on odd code points in these two runs, on even ones elsewhere.
        const bool capitalOdd = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        const bool capital = capitalOdd ? (c % 2 == 1) : (c % 2 == 0);
        return capital ? static_cast<char16_t>(c + 1) : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
        return static_cast<char16_t>(c + 32);
    }
    if (c == 0x3C2) {
        return 0x3C3;  // final sigma
    }
    if (c >= 0x410 && c <= 0x42F) {
        return static_cast<char16_t>(c + 32);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<char16_t>(c + 80);
    }
    return c;
}

// A school key is typed in groups with dashes and blanks and sent without
// them; a secret is recognised in either form.
bool IsSeparator(char16_t c) { return c == u'-' || c == u' '; }

// Valid UTF-16 on one line: invalid UTF-8 becomes U+FFFD (a regular
// expression never matches invalid text, which would let a value past the
// rules) and line breaks become blanks before any rule runs, so a secret
// split by a line break is still found.
std::u16string OneLine(std::string_view text) {
    std::u16string units = Utf8ToUtf16(text);
    std::replace(units.begin(), units.end(), u'\r', u' ');
    std::replace(units.begin(), units.end(), u'\n', u' ');
    return units;
}

struct SecretPattern {
    std::u16string units;  // folded
    bool skipSeparators = true;
};

SecretPattern PatternOf(const std::string& secret) {
    SecretPattern pattern;
    std::u16string folded = OneLine(secret);
    WipeOnExit wipe(folded);
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
    std::copy_if(folded.begin(), folded.end(), std::back_inserter(pattern.units),
                 [](char16_t c) { return !IsSeparator(c); });
    if (pattern.units.empty()) {
        // A secret of separators only is matched as it stands.
        pattern.units = folded;
        pattern.skipSeparators = false;
    }
    return pattern;
}

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) in code units

// Literal comparison, never a pattern built from the secret: a secret may
// hold any character.
void FindOccurrences(const std::u16string& folded, const SecretPattern& pattern, std::vector<Span>& spans) {
    const std::u16string& want = pattern.units;
    for (std::size_t begin = 0; begin < folded.size(); ++begin) {
        if (folded[begin] != want[0]) {
            continue;
        }
        std::size_t at = begin + 1;
        std::size_t matched = 1;
        while (matched < want.size() && at < folded.size()) {
            if (folded[at] == want[matched]) {
                ++at;
                ++matched;
            } else if (pattern.skipSeparators && IsSeparator(folded[at])) {
                ++at;
            } else {
                break;
            }
        }
        if (matched == want.size()) {
            spans.emplace_back(begin, at);
        }
    }
}

// Every occurrence of every secret is found in the original text and
// overlapping occurrences are joined, so a secret that contains or overlaps
// another is hidden whole, whatever the order of registration.
std::u16string MaskSecrets(const std::u16string& text, std::span<const std::string> secrets) {
    if (secrets.empty()) {
        return text;
    }
    std::u16string folded = text;
    WipeOnExit wipeFolded(folded);
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);

    std::vector<Span> spans;
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        SecretPattern pattern = PatternOf(secret);
        WipeOnExit wipePattern(pattern.units);
        FindOccurrences(folded, pattern, spans);
    }
    if (spans.empty()) {
        return text;
    }
    std::sort(spans.begin(), spans.end());

    std::u16string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    std::size_t index = 0;
    while (index < spans.size()) {
        const std::size_t begin = spans[index].first;
        std::size_t end = spans[index].second;
        for (++index; index < spans.size() && spans[index].first < end; ++index) {
            end = std::max(end, spans[index].second);
        }
        masked.append(text, copied, begin - copied);
        masked.append(kSecretMark);
        copied = end;
    }
    masked.append(text, copied, std::u16string::npos);
    return masked;
}

// Blanks are Unicode blanks, as on the original platform. The value is
// "[^\s]+" rather than "\S+": PCRE2 10.42's JIT with invalid-UTF matching
// never lets "\S" match a multi-byte character (fixed upstream in 10.43),
// which would leave a value such as "haslo=żółw" in the clear.
const Regex& KeywordRule() {
    static const Regex rule(R"((*UCP)(?i)(password|haslo|pin|secret|token|privatekey|api[_-]?key)\s*[:=]\s*[^\s]+)");
    return rule;
}

const Regex& LongRunRule() {
    static const Regex rule(R"((?i)\b[a-f0-9]{32,}\b|(?:[A-Za-z0-9+/]{40,}={0,2}))");
    return rule;
}

}  // namespace

std::string ProtectKorvaneLogText(std::string_view text, std::span<const std::string> secrets) {
    std::u16string line = OneLine(text);
    WipeOnExit wipeLine(line);
    std::u16string masked = MaskSecrets(line, secrets);
    WipeOnExit wipeMasked(masked);

    std::string result = Utf16ToUtf8(masked);
    result = KeywordRule().ReplaceAll(result, "$1=[SECRET]");
    result = LongRunRule().ReplaceAll(result, "[REDACTED]");
    return Utf16Prefix(result, kKorvaneLogTextLimit);
}

}  // namespace korvane
