// Masks arbitrary text with arbitrary secrets and checks what every log line
// relies on: valid UTF-8, one line, at most 1,500 UTF-16 units, and no
// registered secret left in it.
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

    // A secret of letters and digits with at least one digit cannot be spelt
    // by the placeholders ("[SECRET]", "[REDACTED]") or the keyword words, so
    // any trace of it in the output, in any letter case and grouping, is a leak.
    const std::string maskedCore = Core(masked);
    for (const std::string& secret : secrets) {
        const bool plain = std::all_of(secret.begin(), secret.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '\r' || c == '\n';
        });
        const std::string core = Core(secret);
        if (!plain || std::none_of(core.begin(), core.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        Require(maskedCore.find(core) == std::string::npos, "a registered secret is in the output");
    }
    return 0;
}
