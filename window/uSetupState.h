#pragma once
// The setup window's own state (the fields behind its controls) and the
// rules derived from it: the confirmed login, the credentials JSON and
// RefreshView, the single place where visibility and captions follow from
// the state.
#include "common/Json.h"
#include "window/uSetupMap.h"
#include "window/uSetupView.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

struct TDisplayedStep {
    std::string name;
    std::string status;
    std::size_t line = 0;  // memo line index + 1; 0: none
};

struct TSetupState {
    bool FInspecting = false;
    bool FCheckingConnection = false;
    bool FUpdateReady = false;
    bool FUpgradeRequested = false;
    std::string FSetupChannel = "stable";
    std::string FResolvedCode;  // trimmed key text of the successful resolution
    std::string FInspectedCode;
    std::string FInspectedAuthentication;
    std::string FSchoolName, FSchoolRspo;
    std::int64_t FOnyxServerId = 0;
    std::string FReleaseVersion, FUpgradeVersion;
    bool FUpgradePending = false, FUpgradeAuthorized = false, FReturnPointChoiceRequired = false;
    bool FReturnAvailable = false, FRestorePending = false, FRestoreRequested = false;
    std::string FRestoreSelection;
    bool FCoreInstalled = false;
    bool FNeedsServerPreparation = false, FServerConfirmed = false, FComputerReady = false;
    std::int64_t FReplaceServer = 0;
    std::string FInstallAction;
    bool FOnyxAllowed = false;
    std::string FOnyxUpdateOffer;
    bool FSyncStarted = false;
    std::string FConnectionSummary;
    bool FSalPrompted = false, FSalAccepted = false;
    std::string FSalServer;
    bool FMaintenanceRetry = false, FStartupMaintenanceDone = false;
    std::string FSetupVersionSummary;
    bool FInstallationRunning = false, FInstallationFinished = false;
    std::string FInstallationStage;
    std::int64_t FInstallationStarted = 0;  // milliseconds of the window's clock
    std::vector<TDisplayedStep> FDisplayedSteps;
    std::vector<std::pair<std::string, std::string>> FLaunchTargets;  // id -> path
    std::string FLaunchPath;
    bool FLaunchStationSetup = false;
    TSetupMap FMap;
};

// The comma list of program ids that a workstation run carries as its operation.
std::vector<std::string> SplitProgramList(std::string_view list);
std::string JoinProgramList(const std::vector<std::string>& ids);

// The trimmed key field: the one form in which keys are compared.
std::string KeyText(const TSetupView& view);

// The credentials JSON of the login fields (\u escapes below 32 and above 127).
SecretText BuildAuthentication(const TSetupView& view);

// The credentials JSON with one member set (the restore selection,
// keep_good); credentials that are no JSON object come back unchanged.
SecretText WithAuthenticationMember(const SecretText& auth, std::string_view name, Json value);

// What the tablets window may send to the school server: the teacher's own
// login and password after a teacher's login; nothing after the
// administrator's (the installer PIN never leaves for the school server).
struct TOnyxOperatorLogin {
    std::string login;
    SecretText password;
};
TOnyxOperatorLogin OnyxOperatorLogin(const TSetupView& view);

// The last login still matches the key and the credentials in the fields.
bool AccessConfirmed(const TSetupState& state, const TSetupView& view);

// The server panel is up: login confirmed, preparation needed, computer not ready.
bool ServerPanelUp(const TSetupState& state, const TSetupView& view);

// A failed start-up maintenance waits for its retry on the main button
// while no key is typed; a typed key makes the button the login again.
bool MaintenanceRetryShown(const TSetupState& state, const TSetupView& view);

// The main button's caption when no background step runs.
std::string MainButtonCaption(const TSetupState& state, const TSetupView& view);

// Derives visibility, captions and the enabled states it owns.
void RefreshView(const TSetupState& state, TSetupView& view);

// Below this client width (at 96 dpi) the left column is hidden.
inline constexpr int kLeftColumnMinWidth = 1050;
// Where the work area starts when the left column is shown (at 96 dpi).
inline constexpr int kWorkAreaLeft = 358;
bool LeftColumnShown(int clientWidth, int dpi);

}  // namespace korvane
