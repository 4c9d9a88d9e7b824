#pragma once
// The station window's installation: the "@sal-window" operation in an
// installation worker, started, polled and answered as every installation
// run of the setup window.
#include "sal/uSetupSalModel.h"

namespace korvane::sal {

// Runs the worker on the calling (job) thread and returns its answer as
// {"ok", "result"} or {"ok", "error", ...}; throws when the worker did not
// start or left no answer. The profile is not sent: the worker reads the one
// beside its own executable, the stick's, which is the one given.
SalInstaller WorkerSalInstaller();

}  // namespace korvane::sal
