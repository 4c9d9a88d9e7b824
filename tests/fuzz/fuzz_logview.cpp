// libFuzzer target: the stage-log view. The first byte chooses whether the
// tail counts as shortened and whether a run id is given; the rest is the
// log text. The view must always be produced and never be empty.
// korvane-fuzz-libs: korvane_window_core
#include "window/uSetupLogView.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool shortened = (data[0] & 1) != 0;
    const std::string_view run = (data[0] & 2) != 0 ? "r" : "";
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto view = korvane::BuildLogViewFromText(text, shortened, run);
    if (view.text.empty()) std::abort();
    return 0;
}
