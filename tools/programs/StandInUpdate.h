#pragma once
// The desktop program's side of its own update: it serves the update event
// (a socket in its runtime folder), starts the installer with the six
// arguments and reports when the installer signals it to exit.
#include "platform/LocalSocket.h"
#include "platform/Process.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::standin {

class UpdateRequest {
public:
    // Throws when the socket or the installer cannot be started.
    UpdateRequest(const std::filesystem::path& installer, const std::string& schoolId, const std::string& view);
    // True once the installer signalled the update (waits at most 50 ms).
    bool Signalled();

private:
    std::string eventName_;  // "Local\KORVANE-Update-{GUID}"
    platform::LocalListener listener_;
    platform::Process installer_;
};

}  // namespace korvane::standin
