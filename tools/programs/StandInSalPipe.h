#pragma once
// The SAL desktop program's update pipe: it answers whether it can close
// ("Y", or "N" while it sounds an alarm) and closes after the installer
// acknowledged a close request it agreed to.
#include "platform/LocalSocket.h"

#include <filesystem>

namespace korvane::standin {

class SalUpdatePipe {
public:
    // alarmFile: while it exists the program sounds an alarm; alarm: always.
    SalUpdatePipe(bool alarm, std::filesystem::path alarmFile);
    // Serves one request if one comes within 50 ms; true when the program
    // agreed to close and must end now.
    bool ServeCloseRequest();

private:
    bool Alarm() const;
    bool alarm_;
    std::filesystem::path alarmFile_;
    platform::LocalListener listener_;
};

}  // namespace korvane::standin
