#pragma once
// A walk through the tablets window against a scripted school server and
// tablet: login, a network, the add window, the app sent, the kiosk PIN.
#include "window/uSetupOffscreen.h"

namespace korvane {

// Needs a QApplication; appends the pictures to `writer` (its form is unused).
void WriteTabletsScreenshots(TScreenshotWriter& writer, const std::string& schoolName);

}  // namespace korvane
