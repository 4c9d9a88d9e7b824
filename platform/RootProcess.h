#pragma once
// What a root process inherits from the user who started it: the umask, the
// resource limits, ignored and blocked signals. pkexec and sudo pass them on,
// so a user who lowers them before the window can make root create files
// others may change, fail a write half-way, leave a core with secrets or
// lose its children's exit codes. Every root entry point resets them first.
namespace korvane::platform {

// The values every root process of ours runs with.
inline constexpr unsigned kRootUmask = 022;
inline constexpr unsigned long kRootOpenFiles = 65536;
inline constexpr unsigned long kRootStackBytes = 8ul << 20;

// Sets umask 022, fixed resource limits (no core file, no bound on file
// size, CPU time, memory or processes, kRootOpenFiles descriptors, an 8 MiB
// stack), every ignored signal back to its default and none blocked, and
// makes the process not dumpable (no core, no ptrace by the user, /proc
// entries root's). Where root may not raise a hard limit (a container
// without CAP_SYS_RESOURCE) the soft limit is raised as far as it goes.
// Call it before any thread starts. Does nothing for a process that is not
// root. Throws SetupError when a limit cannot be set at all.
void HardenRootProcess();

}  // namespace korvane::platform
