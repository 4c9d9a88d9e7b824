#pragma once
// The GUI rows of the start-up: the SAL installation marker with its
// self-elevation, then the window the command line and the marker select.
#include "shell/uKorvaneRunMode.h"

namespace korvane {

inline constexpr const char* kSalMarkerFile = "KorvaneSAL-install.ini";
inline constexpr const char* kDialogCaption = "KORVANE SETUP";

int RunGuiMode(int argc, char** argv, RunMode mode);

}  // namespace korvane
