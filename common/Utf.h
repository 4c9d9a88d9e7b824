#pragma once
// UTF-8 / UTF-16 helpers. Every length limit given in "characters" counts
// UTF-16 code units, as on the original platform.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

bool IsValidUtf8(std::string_view text);
std::u16string Utf8ToUtf16(std::string_view text);    // invalid sequences become U+FFFD
std::string Utf16ToUtf8(std::u16string_view text);    // lone surrogates become U+FFFD
std::size_t Utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 code units; a surrogate pair
// is never split.
std::string Utf16Prefix(std::string_view utf8, std::size_t units);

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
std::string_view Trim(std::string_view text);  // blanks, tabs, CR, LF
std::string StripUtf8Bom(std::string_view text);

}  // namespace korvane
