// Masks arbitrary text with arbitrary secrets and checks what every log line
// relies on: valid UTF-8, one line, at most 1,500 UTF-16 units, and no piece
// of a registered secret left in it.
//
// Input: secrets separated by 0x1F, then a NUL, then the text (without a NUL
// the whole input is text).
// korvane-fuzz-libs: korvane_modules
#include "common/Utf.h"
#include "modules/SetupLog/KorvaneLogMask.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_logmask: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> SplitSecrets(std::string_view list) {
    std::vector<std::string> secrets;
    std::size_t begin = 0;
    while (begin <= list.size() && secrets.size() < 16) {
        const std::size_t end = std::min(list.find('\x1f', begin), list.size());
        secrets.emplace_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return secrets;
}

// The text with blanks, dashes and line breaks left out, lower-cased: the
// form in which a secret is looked for regardless of grouping.
std::string Core(std::string_view text) {
    std::string core;
    for (char c : text) {
        if (c != ' ' && c != '-' && c != '\r' && c != '\n') {
            core += c;
        }
    }
    return korvane::AsciiLower(core);
}

// The output in core form with the placeholders (a cut one at the end too)
// replaced by a character no secret holds.
std::string WithoutPlaceholders(const std::string& core) {
    std::string shown;
    for (std::size_t at = 0; at < core.size();) {
        if (core.compare(at, 8, "[secret]") == 0) {
            shown += '\x01';
            at += 8;
        } else if (core.compare(at, 10, "[redacted]") == 0) {
            shown += '\x01';
            at += 10;
        } else {
            shown += core[at++];
        }
    }
    for (const std::string_view mark : {"[secret]", "[redacted]"}) {
        for (std::size_t cut = mark.size() - 1; cut > 0; --cut) {
            if (shown.ends_with(mark.substr(0, cut))) {
                shown.resize(shown.size() - cut);
                break;
            }
        }
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::vector<std::string> secrets =
        split == std::string_view::npos ? std::vector<std::string>{} : SplitSecrets(input.substr(0, split));
    const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);

    const std::string masked = korvane::ProtectKorvaneLogText(text, secrets);

    Require(korvane::IsValidUtf8(masked), "output is not valid UTF-8");
    Require(korvane::Utf16Length(masked) <= korvane::kKorvaneLogTextLimit, "output longer than the limit");
    Require(masked.find_first_of("\r\n") == std::string::npos, "output holds a line break");

    // No run of three or more of a secret's characters may survive unless the
    // text shows that run outside every occurrence of a secret too. Checked
    // for secrets of Latin letters and digits, in the form the masking looks
    // for them (any letter case, blanks and dashes disregarded); the
    // placeholders are taken out of the output first.
    std::string remaining = Core(text);
    std::vector<std::string> cores;
    for (const std::string& secret : secrets) {
        const bool plain = std::all_of(secret.begin(), secret.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '\r' || c == '\n';
        });
        std::string core = Core(secret);
        if (plain && !core.empty()) cores.push_back(std::move(core));
    }
    const std::string original = remaining;
    for (const std::string& core : cores) {
        for (std::size_t at = original.find(core); at != std::string::npos; at = original.find(core, at + 1)) {
            std::fill_n(remaining.begin() + static_cast<std::ptrdiff_t>(at), core.size(), '\x01');
        }
    }
    const std::string shown = WithoutPlaceholders(Core(masked));
    for (const std::string& core : cores) {
        const std::size_t longest = std::min<std::size_t>(core.size(), 64);
        for (std::size_t begin = 0; begin + 3 <= core.size(); ++begin) {
            // The longest run from here that the output shows.
            std::size_t length = 2;
            while (length < longest && begin + length < core.size() &&
                   shown.find(std::string_view(core).substr(begin, length + 1)) != std::string::npos) {
                ++length;
            }
            if (length < 3) continue;
            Require(remaining.find(std::string_view(core).substr(begin, length)) != std::string::npos,
                    "a run of a registered secret survived masking");
        }
    }
    return 0;
}
