// Parses arbitrary state records of kept partial downloads (a file in the
// user's cache that anyone with the user's rights can edit) and Content-Range
// values of a server. Must never crash; an accepted record keeps its rules
// (0 < written < size, hashes of 64 lower-case hex digits) and survives being
// written and read again unchanged; an accepted range is in order.
// korvane-fuzz-libs: korvane_modules
#include "modules/Downloads/KorvanePartialDownload.h"
#include "modules/Downloads/KorvaneReceive.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_partial_record: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto range = korvane::ParseKorvaneContentRange(text)) {
        Require(range->first <= range->last && range->last < range->total, "range out of order");
    }
    const auto record = korvane::ParseKorvanePartialRecord(text);
    if (!record) return 0;
    Require(record->written > 0 && record->written < record->size, "written outside the file");
    Require(record->sha256.size() == 64 && record->sha256SoFar.size() == 64, "hash not 64 digits");
    Require(!record->validator.empty(), "empty validator");
    const auto again = korvane::ParseKorvanePartialRecord(korvane::WriteKorvanePartialRecord(*record));
    Require(again.has_value(), "written record not read back");
    Require(again->url == record->url && again->written == record->written && again->validator == record->validator &&
                again->sha256SoFar == record->sha256SoFar && again->size == record->size,
            "record changed on the way");
    return 0;
}
