#pragma once
// Where a run of root keeps its logs: the machine's log folder, which only
// root changes and every user reads (/var/log/KorvaneSETUP; under a test's
// system root its ProgramData/KorvaneSETUP/logs).
#include <filesystem>

namespace korvane::platform {

std::filesystem::path MachineLogFolder();

}  // namespace korvane::platform
