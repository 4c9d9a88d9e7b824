#pragma once
// The checks whose answers are texts for a person: the computer before a
// school server is installed, the tunnel of an installed server, the
// installer's own update; and the readiness lines of a result's `checks`.
#include "common/Json.h"
#include "net/uSrvTunnel.h"
#include "platform/Clock.h"
#include "window/uSetupAnswers.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct TCheckResult {
    bool verdict = false;
    std::string report;  // lines joined by CR LF
};

// The HTTPS check: returns when the platform answered, throws with the
// message otherwise.
using ReleaseCheck = std::function<void(std::string_view channel)>;

// What CheckComputer reaches outside; an empty member takes the real one.
struct ComputerCheckSeams {
    ReleaseCheck releaseCheck;                  // InspectRelease(channel, "", false)
    std::function<std::string()> architecture;  // platform::MachineArchitecture
    std::function<void()> preflight;            // RunNativePreflight
    std::function<std::optional<std::uint64_t>()> freeDiskBytes;  // drive of %ProgramFiles%
    std::function<bool()> onBattery;            // platform::OnBattery
};

TCheckResult CheckComputer(std::string_view channel, const ComputerCheckSeams& seams = {});

// "Wolne miejsce na dysku instalacji: 12,5 GB." (units of 1024³ bytes, one
// decimal, decimal comma).
std::string FreeDiskLine(std::uint64_t freeBytes);

// "KorvaneSETUP-tunnel.log" under "logs" in the current folder.
std::filesystem::path TunnelLogPath();

struct TunnelCheckSeams {
    net::TTunnelProbe probe;             // empty: net::ProbeTunnel
    std::filesystem::path logPath;       // empty: TunnelLogPath()
    platform::Clock* clock = nullptr;    // the log line's time; none: the system clock
};

TCheckResult CheckTunnel(const TunnelCheckSeams& seams = {});

// The four readiness lines of a result's `checks` (not given: every line
// unconfirmed), joined by CR LF.
std::string VerdictLines(const TResultChecks& checks);

struct TInstallerUpdate {
    bool started = false;
    std::string message;
};

// What starting the newer installer gave.
struct InstallerStartResult {
    bool endedEarly = false;  // the new process had already ended within the wait
};

struct UpdateInstallerSeams {
    std::function<void()> preflight;                                       // RunNativePreflight
    std::function<std::string(std::string_view channel)> updateCheck;      // InspectRelease(channel, "", true)
    // Starts `path` with its argument in its folder and waits up to `wait`
    // for it to end; throws SetupError with the system's message.
    std::function<InstallerStartResult(const std::filesystem::path& path, const std::string& argument,
                                       std::chrono::milliseconds wait)> start;
};

inline constexpr std::chrono::milliseconds kInstallerEarlyExit{750};

// Throws ESetupNativeRuntimeError, ESetupWorkerNotStarted,
// ESetupUpdateAvailable or SetupError. Blocks; run it on a background task.
TInstallerUpdate UpdateInstaller(std::string_view channel, const UpdateInstallerSeams& seams = {});

}  // namespace korvane
