#pragma once
// The rules of the setup window: every event of the form, every background
// step and the application of its result, written against the plain state
// and view. Runs on the interface thread; a background step hands its one
// result back through TSetupTasks::Sync, and FInspecting is the only guard.
#include "common/Json.h"
#include "window/uSetupSeams.h"
#include "window/uSetupState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {

class TSetupController {
public:
    TSetupController(TSetupBackend backend, TSetupTasks& tasks, TSetupPrompts& prompts);

    const TSetupState& State() const { return FState; }
    TSetupState& State() { return FState; }
    const TSetupView& View() const { return FView; }
    TSetupView& View() { return FView; }

    // Creation: caption, map and the installer's channel ("beta"/"stable").
    void FormCreate(std::string_view buildIdentity, std::string_view setupChannel);
    void PrepareStartup();
    void RefreshView();

    // Edits of the person (ignored while a background step runs).
    void CodeChange(const std::string& text);
    void LoginChange(const std::string& text);
    void SecretChange(SecretText text);
    void AuthModeChange(int authMode);
    void ServerConfirmClick(bool checked);
    void RecoverCheckClick(bool checked);
    void RevealCredentials(bool reveal);

    // Buttons.
    void InstallButtonClick();
    void ServerContinueClick();
    void UpgradeButtonClick();
    void ReturnButtonClick();
    void OnyxButtonClick();
    void SetupUpdateButtonClick();
    void CopyMemoButtonClick();
    void LaunchButtonClick();
    void ProgramsClick(int index);
    void ProgramsClickCheck(int index, bool checked);
    // Whether the window may close now.
    bool CloseQuery() const;

    // Timers.
    void ProgressTimerTimer();
    void ConnectionRetryTimer();
    void ProgramSyncRetryTimer();

    // Login, server panel and connection checks.
    void StartKeyResolution(TSetupAccessRunner resolve = {});
    void StartAccessInspection(TSetupAccessRunner inspect = {}, TTunnelProbe probe = {});
    void ApplyInspection(const TAccessAnswer& answer, const std::string& key, const SecretText& authentication);
    void SwitchToTeacherLogin();
    void StartServerPreflight(ReleaseCheck probe = {});
    void StartTunnelCheck(TTunnelProbe probe = {});
    void StartProgramSync();

    // The installer's own update.
    void StartSelfUpdate(TSetupUpdateRunner update = {}, bool manual = false);

    // Start-up maintenance of the installed programs (approval: the
    // credentials of an approved release update; empty: the maintenance's
    // own) and the ONYX update offer.
    void StartInstalledMaintenance(SecretText approval = {});
    void StartOnyxUpdate(bool approve);
    void ApplyOnyxUpdateOffer(const Json& offer);
    void OnyxUpdateButtonClick();

    // Progress and results.
    void BeginInstallationProgress();
    void EndInstallationProgress(bool success);
    void ResetInstallationState();
    void ApplyLiveProgress(const std::string& snapshot);
    void AppendAttemptLog(const InstallAnswer& answer);
    void ApplyInstallationResult(const InstallAnswer& reply, const std::string& submittedCode,
                                 const std::string& selectedComponents, std::int64_t replaceId);
    // `failure` null: a failure without an answer; else an answer that failed.
    void ApplyInstallationFailure(const InstallAnswer* failure, const std::string& submittedCode, bool isUpgrade,
                                  std::int64_t replaceId);
    bool SchoolApprovalRequired() const;

    // The programs list for a release and its components (after a login or an upgrade).
    void FillPrograms(const TReleaseInfo& release, const TNameList& components);

private:
    void ResetOnEdit(bool fromAuthMode, bool fromCode);
    void ApplyDeveloperLogin();
    void SetLabels();
    void Freeze(bool frozen);  // the login group and the key field
    void CopyMapTexts();
    void Memo(std::string_view text, TTextColor color = TTextColor::Normal);
    void AddLine(std::string_view line);
    void SetStatus(std::string_view text, TTextColor color = TTextColor::Normal);
    std::string SelectedChannel() const;
    std::string CheckedPrograms() const;
    bool Idle() const { return !FState.FInspecting && !FState.FInstallationRunning; }
    InstallationCallbacks Callbacks(bool withQuestions);
    void StartInstallationRun(std::string operation, SecretText auth, std::int64_t replaceServer);
    static std::shared_ptr<InstallationRequest> NewRequest(const std::string& key, std::string channel,
                                                           std::string operation, SecretText auth,
                                                           std::int64_t replaceServer);
    // Runs and wipes the request's secrets; a thrown failure becomes the answer.
    static InstallAnswer RunOnce(const TSetupBackend::Runner& run, InstallationRequest& request,
                                 const InstallationCallbacks& callbacks);
    void ApplyResultCore(const InstallAnswer& reply, const std::string& submittedCode, const std::string& operation,
                         std::int64_t replaceId, bool& switchToTeacher, bool& serverOrStationSuccess);
    void ApplyKeyResolution(const TAccessAnswer& answer, const std::string& error, const std::string& key);
    void ApplyServerPreflight(const TCheckResult& result);
    void ApplyTunnelCheck(const TCheckResult& result);
    void ApplyProgramSync(const InstallAnswer& answer, const std::string& keptMemo);
    void ApplySelfUpdate(bool manual, bool launched, bool success, const std::string& summary,
                         const std::string& errorText, bool updateAvailable, bool runtimeFailure, bool startupRun);
    void ApplyInstalledMaintenance(const InstallAnswer& answer, bool approved);
    void ApplyInstalledMaintenanceFailure(const InstallAnswer& answer);
    void OfferSal(const Json& result);
    void OfferRelease(const Json& result);
    void ApplyOnyxUpdate(const InstallAnswer& answer, bool approve);
    void AfterInspection();
    void BuildLaunchReport(const TRunResult& result, const std::string& selection);
    void StartLaunchTarget();
    void RunReturnInfo();

    TSetupBackend FBackend;
    TSetupTasks& FTasks;
    TSetupPrompts& FPrompts;
    TSetupState FState;
    TSetupView FView;
    TTunnelProbe FTunnelProbe;  // the probe the login was given, for the later checks
    bool FTunnelChecked = false;  // a tunnel check ended since the last login
};

}  // namespace korvane
