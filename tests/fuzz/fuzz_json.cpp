// Parses arbitrary bytes as JSON and checks that whatever parses survives a
// trip through the one writer: its output parses again to an equal value and
// is plain ASCII.
#include "common/Json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_json: %s\n", what);
        std::abort();
    }
}

// The writer has no form for NaN and infinity (a huge exponent parses to
// infinity) and writes them as null.
void NonFiniteToNull(korvane::Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        value = nullptr;
    } else if (value.is_structured()) {
        for (auto& element : value) NonFiniteToNull(element);
    }
}

void RoundTrip(korvane::Json value) {
    const std::string written = korvane::WriteJson(value);
    for (const char c : written) {
        Require(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80,
                "writer output is not printable ASCII");
    }
    const auto again = korvane::TryParseJsonUnique(written);
    Require(again.has_value(), "writer output does not parse");
    NonFiniteToNull(value);
    Require(*again == value, "writer output parses to another value");
    Require(korvane::WriteJson(*again) == written, "writer is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = korvane::TryParseJson(text);
    const auto unique = korvane::TryParseJsonUnique(text);
    Require(parsed.has_value() || !unique.has_value(), "unique parse accepted what the plain parse refused");
    if (unique.has_value()) {
        Require(*unique == *parsed, "unique and plain parse differ");
    }
    if (parsed.has_value()) {
        RoundTrip(*parsed);
    }
    return 0;
}
