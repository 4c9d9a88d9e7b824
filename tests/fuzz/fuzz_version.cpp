// Release version texts from a manifest: two arbitrary texts split at the
// first NUL. Oracle: a text is accepted exactly when it is three decimal
// numbers without leading zeros joined by dots (checked here by hand, not
// with the product's pattern), keeps its text, and versions order as the
// numbers they spell, of any length: antisymmetric, equal only when the
// texts are equal, and in step with a comparison of small values.
// korvane-fuzz-libs: korvane_modules
#include "modules/Downloads/KorvaneVersion.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_version: %s\n", what);
        std::abort();
    }
}

// The three numbers of a well-formed version text, or nothing.
std::optional<std::vector<std::string_view>> Numbers(std::string_view text) {
    std::vector<std::string_view> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view number = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (number.empty() || (number.size() > 1 && number.front() == '0')) return std::nullopt;
        for (char c : number)
            if (c < '0' || c > '9') return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() != 3) return std::nullopt;
    return numbers;
}

std::strong_ordering Compare(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
        if (const int order = a[i].compare(b[i]); order != 0) return order <=> 0;
    }
    return std::strong_ordering::equal;
}

std::optional<korvane::KorvaneVersion> Checked(std::string_view text) {
    const auto parsed = korvane::KorvaneVersion::Parse(text);
    const auto numbers = Numbers(text);
    Require(parsed.has_value() == numbers.has_value(), "accepted other than three plain numbers");
    Require(korvane::IsKorvaneVersion(text) == numbers.has_value(), "IsKorvaneVersion differs from Parse");
    if (parsed) Require(parsed->Text() == text, "text not kept");
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view first = input.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? first : input.substr(split + 1);

    const auto a = Checked(first);
    const auto b = Checked(second);
    if (!a || !b) return 0;
    const auto order = *a <=> *b;
    Require(order == Compare(*Numbers(first), *Numbers(second)), "order differs from the numbers");
    Require((*b <=> *a) == (0 <=> order), "order not antisymmetric");
    Require((*a == *b) == (first == second), "equal versions with different texts");
    Require((*a <=> *a) == 0, "a version differs from itself");
    return 0;
}
