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

namespace korvane::platform {

bool IsAdministrator();
bool IsLocalSystem();

class Elevator {
public:
    virtual ~Elevator() = default;
    // Blocks, without time limit, until the elevated program runs (the
    // elevator has turned into it) or the elevation ended without it.
    // Throws SetupError with the refusal text in the second case.
    virtual Process StartElevated(const ProcessStart& start) = 0;
};

// KORVANE_ELEVATOR when set; otherwise root starts plainly and anyone else
// elevates through pkexec.
std::unique_ptr<Elevator> DefaultElevator();
// Always through the given pkexec-compatible command (`command program
// args...`), whoever we are; what DefaultElevator uses for a non-root process.
std::unique_ptr<Elevator> CommandElevator(std::filesystem::path command);

}  // namespace korvane::platform
