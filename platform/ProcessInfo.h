#pragma once
// What /proc tells about other processes (the tool-help snapshot of the
// original platform), and ending a process together with everything it
// started.
#include "platform/Process.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace korvane::platform {

// The executable file a process runs (/proc/<pid>/exe); nothing when the
// process is gone or may not be inspected. Read it after taking the
// process's handle (Process::Adopt) and check the handle still runs
// afterwards, so a reused pid is never taken for the process.
std::optional<std::filesystem::path> ProcessImage(int pid);
// Every process id now in /proc.
std::vector<int> ProcessIds();
// The user a process runs as (the owner of its /proc entry); nothing when it is gone.
std::optional<unsigned> ProcessUser(int pid);
// Leaves the session and process group of whoever started us (a service's
// watchdog): stopping that one no longer ends this process.
void LeaveSession();
// Ends a child of ours and every process it started (its HTTP workers run
// in sessions of their own), then records exitCode as its result. The child
// is stopped first so it starts nothing new while its descendants are
// collected; each descendant is signalled through its own pidfd.
void TerminateProcessTree(Process& process, int exitCode);

}  // namespace korvane::platform
