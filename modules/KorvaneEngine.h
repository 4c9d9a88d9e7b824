#pragma once
// The engine's per-process state in a worker: the stage log with its
// secrets, progress file and step states. One object per worker process,
// passed to every engine operation.
#include "modules/SetupLog/KorvaneSetupLog.h"

namespace korvane {

struct KorvaneEngine {
    KorvaneSetupLogContext log;
};

}  // namespace korvane
