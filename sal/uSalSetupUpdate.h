#pragma once
// The unattended SAL update run mode (--sal-auto-update), started by the
// station's watchdog service: it leaves the watchdog's session, checks the
// SAL updates folder, and runs the automatic update of the engine in a fresh
// worker folder of root's; its exit code is the worker's.
#include <filesystem>

namespace korvane::sal {

// Exit codes: 5 not root, or the updates folder missing, a link, or open to
// others (nothing done); 1 a native step failed; else the worker's code.
int RunSalAutoUpdate(const std::filesystem::path& executable);

}  // namespace korvane::sal
