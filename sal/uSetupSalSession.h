#pragma once
// The station window of an ordinary user and its elevated half. The window
// runs as the person who started the stick, on their screen; its jobs
// (rooms, install, assign, camera) need the station's root-only key or
// install for every user, so they run in one elevated process that the
// window starts once, with the administrator's consent, when it opens.
// The two talk through a job file and an answer file in a private folder
// of the user; nothing secret travels there (room ids, room lists, frames).
#include "platform/OwnedFolder.h"
#include "platform/Process.h"
#include "sal/uSetupSalModel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace korvane::sal {

// The elevated start: `installer --sal-elevated <folder> <window pid>`.
inline constexpr std::string_view kSalElevatedSwitch = "--sal-elevated";
inline constexpr std::string_view kSalConsentRefused =
    "Nie uzyskano zgody administratora Windows na instalowanie SAL. Nie rozpoczęto instalacji.";
inline constexpr std::string_view kSalSessionEnded =
    "Proces administratora instalowania SAL zakończył pracę. Uruchom SETUP z pendrive ponownie.";
inline constexpr std::string_view kSalSessionJobInvalid = "Nieprawidłowe zlecenie okna instalowania SAL.";

class TSalElevatedSession {
public:
    // Asks for the consent and starts the elevated half of the installer.
    // Throws SetupError when it was declined or did not start.
    static std::unique_ptr<TSalElevatedSession> Start(const std::filesystem::path& installer);
    // Ends the elevated half and removes the folder.
    ~TSalElevatedSession();
    TSalElevatedSession(const TSalElevatedSession&) = delete;
    TSalElevatedSession& operator=(const TSalElevatedSession&) = delete;

    // One job, on the window's job thread (one at a time). Never throws.
    TSalSetupJobResult Run(const TSalSetupJobRequest& request);
    int ElevatedPid() const { return FProcess.Pid(); }

private:
    TSalElevatedSession(std::filesystem::path folder, platform::Process process);

    std::filesystem::path FFolder;
    platform::Process FProcess;
    std::int64_t FNextId = 0;
};

using SalSessionJobRunner = std::function<TSalSetupJobResult(const TSalSetupJobRequest&)>;

// The elevated half: serves the jobs of the window whose folder and pid the
// command line names, until the window ends it or goes away. Everything in
// the folder is the user's and treated as hostile.
int RunSalSession(const std::filesystem::path& folder, std::string_view windowPid, const SalSessionJobRunner& run);

// The serving itself, on an opened folder, while window runs: each job file
// is taken, checked and answered; a job that is not one of the window's
// operations with room ids is answered with kSalSessionJobInvalid and never
// run. Returns at the window's "end" or when the window has gone.
void ServeSalJobs(const platform::OwnedFolder& folder, platform::Process& window, const SalSessionJobRunner& run);

}  // namespace korvane::sal
