#pragma once
// The station setup window without a display: its texts, list, picture,
// timers and the rules of which control is enabled, driven by events that
// return the job to start. The jobs themselves (one at a time, on a thread
// of the window) run through RunSalSetupJob.
#include "common/Json.h"
#include "sal/uSalJpeg.h"
#include "sal/uSetupSalClient.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sal {

inline constexpr std::string_view kSalWindowCaption = "KORVANE SETUP - Instalowanie SAL";
inline constexpr std::string_view kSalProfileName = "KorvaneSAL-install.ini";
inline constexpr std::string_view kSalInstallNotBuilt =
    "Instalowanie SAL z nośnika nie jest jeszcze dostępne w tej wersji SETUP.";

struct TSalSetupJobRequest {
    std::string operation;  // "install", "assign", "rooms" or "camera"
    std::int32_t room = 0;
    std::int32_t previous = 0;
};

struct TSalSetupJobResult {
    std::string operation;
    std::string response;   // JSON text of the answer
    std::string errorText;  // empty on success
};

// The installation worker for "@sal-window" with {"profile_path": profile};
// returns its result object (or anything else, which is refused).
using SalInstaller = std::function<Json(const std::filesystem::path& profile)>;

// One job, as the job thread runs it. Never throws.
TSalSetupJobResult RunSalSetupJob(const std::filesystem::path& profile, const TSalSetupJobRequest& request,
                                  const SalInstaller& installer, const TSetupSalOptions& options = {});

struct TSalRoomItem {
    std::string text;
    std::int64_t roomId = 0;
};

enum class TSalButton { Install, Change, Refresh };

class TSetupSalWindowState {
public:
    // Labels and list.
    std::string School;
    std::string Summary = "Pozostałe sale";
    std::string Current = "Ten komputer nie ma jeszcze przypisanej sali.";
    std::string CameraStatus = "Po przypisaniu sali sprawdzimy jej kamerę.";
    std::string Status;
    std::vector<TSalRoomItem> Rooms;
    int Selected = -1;
    std::optional<TRgbImage> Preview;
    // Timers.
    bool PollOn = false;
    bool CameraTimerOn = false;
    // Enabled controls.
    bool RoomsEnabled = true;
    bool RefreshEnabled = true;
    bool CloseEnabled = true;
    bool InstallEnabled = false;
    bool ChangeEnabled = false;

    std::int64_t CurrentRoom() const { return FCurrentRoom; }
    bool Open() const { return FOpen; }
    bool JobRunning() const { return FJob.has_value(); }
    const std::optional<TSalSetupJobRequest>& Job() const { return FJob; }

    // Each event returns the job the window is to start now, if any.
    std::optional<TSalSetupJobRequest> FormShow(std::string schoolName);
    std::optional<TSalSetupJobRequest> Click(TSalButton button);
    std::optional<TSalSetupJobRequest> CameraTick();
    // The running job ended with this result.
    std::optional<TSalSetupJobRequest> JobFinished(const TSalSetupJobResult& result);
    bool CanClose() const { return !FJob; }

private:
    std::optional<TSalSetupJobRequest> StartJob(const std::string& operation, std::int64_t room);
    void UpdateButtons();
    void Fail(const std::string& operation, const std::string& message);
    void ApplyRooms(const Json& answer);

    std::optional<TSalSetupJobRequest> FJob;
    std::int64_t FCurrentRoom = 0;
    bool FOpen = false;
};

}  // namespace korvane::sal
