// The detail taken from a database tool's error output. The output may echo
// SQL text, data and, through a misconfigured client, a password: only the
// error number, the SQLSTATE, the input line and a schema signal's name may
// ever come out, from the first line that starts with ERROR.
//
// Oracle: the detail has exactly that shape and each part stands in that
// line; lines before without ERROR and any line after change nothing.
// korvane-fuzz-libs: korvane_modules
#include "common/Regex.h"
#include "modules/DB/KorvaneDbProcess.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_db_error_line: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const std::string detail = korvane::DbErrorDetail(output);
    if (detail.empty()) {
        Require(korvane::DbErrorDetail(output + "\nno error here").empty(), "a plain line made a detail");
        return 0;
    }
    static const korvane::Regex shape(
        "^; ERROR ([0-9]+)(?: \\(([0-9A-Za-z]{5})\\))?(?:; wiersz wejscia SQL ([0-9]+))?(?:; ([A-Z][A-Z0-9_]{2,79}))?\\z");
    const auto parts = shape.Search(detail);
    Require(parts.has_value(), "detail of another shape");
    for (std::size_t i = 1; i < parts->size(); ++i) {
        Require((*parts)[i].empty() || output.find((*parts)[i]) != std::string::npos, "a part not in the output");
    }
    Require(korvane::DbErrorDetail("mysql: [Warning] a line before\n" + output) == detail, "a line before changed it");
    Require(korvane::DbErrorDetail(output + "\nERROR 2002 (HY000) at line 9: later\n") == detail,
            "a later line changed it");
    return 0;
}
