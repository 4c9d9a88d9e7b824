#pragma once
// A walk through the classroom station window against a scripted school
// server: the rooms, the installed and assigned station, a closed window.
#include "window/uSetupOffscreen.h"

namespace korvane {

// Needs a QApplication; appends the pictures to `writer` (its form is unused).
void WriteSalScreenshots(TScreenshotWriter& writer, const std::string& schoolName);

}  // namespace korvane
