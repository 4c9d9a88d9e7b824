#pragma once
// A machine-wide gate that root holds while it replaces a program that must
// not be touched meanwhile (the SAL maintenance gate): a lock file of root's
// with mode 0600 in a folder only root may change, created without
// following a link and held with an exclusive lock. It exists exactly while
// its holder lives: a crash leaves no gate, and an ordinary user can neither
// open the file to take it nor fake it.
#include "platform/Fd.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::platform {

class MaintenanceGate {
public:
    // Holds the gate; nothing when another process holds it. Throws
    // SetupError when the folder or the file is not root's alone.
    static std::optional<MaintenanceGate> Create(const std::filesystem::path& folder, std::string_view name);
    // True while some process holds the gate (a shared-lock probe fails).
    static bool Exists(const std::filesystem::path& folder, std::string_view name);

private:
    explicit MaintenanceGate(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace korvane::platform
