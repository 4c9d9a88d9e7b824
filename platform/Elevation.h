#pragma once
// Elevation: root is the administrator and LocalSystem. A non-root process
// elevates through pkexec; KORVANE_ELEVATOR names a pkexec-compatible command
// instead (tests use one that accepts and one that declines).
//
// pkexec starts the program with a cleared environment and its own working
// folder: ProcessStart::setEnv and directory do not reach an elevated
// program, so everything it needs goes into its arguments or files.
#include "platform/Process.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

bool IsAdministrator();
bool IsLocalSystem();
// From now on this process, and what it starts, acts for root and no longer
// for the user who asked for the elevation: root's own folders, keys and
// work folders, never the user's.
void StopActingForInvokingUser();

class Elevator {
public:
    virtual ~Elevator() = default;
    // Blocks, without time limit, until the elevated program runs (the
    // elevator has turned into it) or the elevation ended without it.
    // Throws SetupError with the refusal text in the second case.
    virtual Process StartElevated(const ProcessStart& start) = 0;
};

// KORVANE_ELEVATOR when set; otherwise root starts plainly and anyone else
// elevates through /usr/bin/pkexec (never a pkexec found in the PATH). A
// non-root caller is refused a program that a non-root user could change.
std::unique_ptr<Elevator> DefaultElevator();
// Always through the given pkexec-compatible command (`command program
// args...`), whoever we are; what DefaultElevator uses for a non-root process.
std::unique_ptr<Elevator> CommandElevator(std::filesystem::path command);

// The test seams. Plain processes take them from the environment; root
// takes them from its own environment (which pkexec clears, and which never
// comes from a driving script) and only when the value names a file or folder
// that nobody but root can change.
inline constexpr std::string_view kSystemRootSeam = "KORVANE_SYSTEM_ROOT";
inline constexpr std::string_view kNetConfigSeam = "KORVANE_NET_CONFIG";
inline constexpr std::string_view kElevatorSeam = "KORVANE_ELEVATOR";

// The seam's value, nothing when unset. Throws SetupError when root is
// given a value that an ordinary user could change.
std::optional<std::string> TrustedSeam(std::string_view name);
// Checks every seam at once: an elevated worker refuses to start rather
// than fall back to the real system.
void RefuseUntrustedSeams();

}  // namespace korvane::platform
