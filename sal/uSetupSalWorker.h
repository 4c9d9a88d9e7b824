#pragma once
// The station window's installation: the "@sal-window" operation in an
// installation worker, started, polled and answered as every installation
// run of the setup window.
#include "sal/uSetupSalModel.h"

namespace korvane::sal {

// Runs the worker for the profile on the calling (job) thread and returns
// its answer as {"ok", "result"} or {"ok", "error", ...}; throws when the
// worker did not start or left no answer.
SalInstaller WorkerSalInstaller();

}  // namespace korvane::sal
