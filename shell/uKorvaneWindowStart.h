#pragma once
// The window rows of the run-mode table: the window module is loaded from
// the executable and runs the selected window.
#include "shell/uKorvaneRunMode.h"

namespace korvane {

// mode is RunMode::Gui or RunMode::ProgramUpdate; returns the exit code.
int RunWindowMode(int argc, char** argv, RunMode mode);

}  // namespace korvane
