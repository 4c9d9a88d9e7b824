/*
 * Converts between UTF-8 and UTF-16, measures UTF-8 in UTF-16 code units, and offers ASCII-only
 * case and blank helpers. Every UTF-8 reader goes through DecodeAt, which yields one code point
 * and the bytes it consumed. IsValidUtf8 stops at the first invalid result. The converting and
 * counting functions take its U+FFFD and go on. Unpaired UTF-16 surrogates likewise become U+FFFD.
 */
#include "common/Utf.h"

#include <cstdint>

namespace korvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t codePoint;  // kReplacement for an ill-formed sequence
    std::size_t length;  // bytes consumed, at least one
    bool valid;
};

// Decodes one character at text[pos]. An ill-formed sequence consumes its
// maximal subpart (the longest run of bytes that could still have started a
// well-formed character), so each broken character yields one U+FFFD, as the
// Unicode standard recommends and as other decoders do.
Decoded DecodeAt(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // low and high bound only the first continuation byte; later ones take 0x80 to 0xBF. E0 80 80
    // would be an overlong U+0000, and with low at 0xA0 its 0x80 is rejected.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Leads C0 and C1 could only start overlong forms. F5 to FF, and a continuation byte 80 to BF
    // standing alone, start nothing. All of these fall to the last branch and consume one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size()) {
            // Input ends mid-character: the bytes seen so far make one replacement, so a trailing
            // E2 82 gives length 2.
            return {kReplacement, i - pos, false};
        }
        const std::uint8_t b = byte(i);
        const std::uint8_t lo = k == 0 ? low : 0x80;
        const std::uint8_t hi = k == 0 ? high : 0xBF;
        if (b < lo || b > hi) {
            // The offending byte is not consumed and is decoded again as a new start. For E2 41,
            // one U+FFFD covers E2 and 41 then reads as 'A'.
            return {kReplacement, i - pos, false};
        }
        // Six payload bits per continuation byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

std::size_t Utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = DecodeAt(text, pos);
        if (!d.valid) {
            return false;
        }
        pos += d.length;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // A character never needs more UTF-16 units than UTF-8 bytes, so this reserve covers the whole
    // output.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = DecodeAt(text, pos);
        pos += d.length;
        // U+1F600 gives v = 0xF600: the high 10 bits 0x3D make D83D, the low 10 bits 0x200 make
        // DE00.
        if (d.codePoint >= 0x10000) {
            const char32_t v = d.codePoint - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.codePoint));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it. Otherwise it becomes
            // U+FFFD and the next unit is read on its own.
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = DecodeAt(utf8, pos);
        pos += d.length;
        units += Utf16Units(d.codePoint);
    }
    return units;
}

std::string Utf16Prefix(std::string_view utf8, std::size_t units) {
    std::size_t pos = 0;
    std::size_t used = 0;
    while (pos < utf8.size()) {
        const Decoded d = DecodeAt(utf8, pos);
        const std::size_t cost = Utf16Units(d.codePoint);
        // Stops before a character that would pass the limit. With units 2, "a" followed by a
        // two-unit emoji keeps only "a".
        if (used + cost > units) {
            break;
        }
        used += cost;
        pos += d.length;
    }
    // The prefix is cut from the input rather than re-encoded, so invalid bytes are kept, at one
    // unit each.
    return std::string(utf8.substr(0, pos));
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAscii(c);
    return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kBlanks);
    // Empty or all-blank input yields an empty view.
    return text.substr(first, last - first + 1);
}

std::string StripUtf8Bom(std::string_view text) {
    if (text.starts_with(kBom)) {
        text.remove_prefix(kBom.size());
    }
    return std::string(text);
}

}  // namespace korvane
