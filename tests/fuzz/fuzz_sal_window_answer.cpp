// Feeds arbitrary text to the station setup window as the answer of each job
// kind. Oracles: the window never stays busy, the summary keeps its form, a
// current room is listed first, and a picture is only kept from a camera
// answer.
// korvane-fuzz-libs: korvane_sal korvane_net korvane_backend korvane_platform
#include "sal/uSetupSalModel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_sal_window_answer: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* operation : {"rooms", "install", "assign", "camera"}) {
        korvane::sal::TSetupSalWindowState window;
        window.FormShow("");
        auto follow = window.JobFinished({operation, text, ""});
        Require(follow.has_value() == window.JobRunning(), "job state");
        if (follow) window.JobFinished({follow->operation, text, ""});
        Require(!window.JobRunning() && window.CanClose() && window.CloseEnabled, "window stays busy");
        Require(window.Summary.rfind("Pozostałe sale", 0) == 0, "summary");
        if (window.CurrentRoom() > 0 && std::string(operation) == "rooms") {
            Require(!window.Rooms.empty() && window.Rooms[0].text.rfind("Obecna: ", 0) == 0 && window.Selected == 0,
                    "current room not first");
        }
        Require(!window.Preview || std::string(operation) == "camera", "picture from another answer");
    }
    return 0;
}
