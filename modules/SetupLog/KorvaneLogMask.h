#pragma once
// Masking of every text bound for the stage log.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Longest detail a log line carries, in UTF-16 code units.
inline constexpr std::size_t kKorvaneLogTextLimit = 1500;

// Returns the text as one line of valid UTF-8 of at most kKorvaneLogTextLimit
// characters with
//  - every registered secret replaced by "[SECRET]": compared literally in any
//    letter case, with "-" and blanks in the text or the secret disregarded
//    (so a school key is caught as typed and as normalised); overlapping
//    occurrences become one "[SECRET]";
//  - "password|haslo|pin|secret|token|privatekey|api[_-]?key" followed by ":"
//    or "=" and a value reduced to the word and "=[SECRET]";
//  - hexadecimal runs of 32 and more digits and Base64 runs of 40 and more
//    characters replaced by "[REDACTED]".
std::string ProtectKorvaneLogText(std::string_view text, std::span<const std::string> secrets);

}  // namespace korvane
