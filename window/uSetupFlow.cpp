// The wizard's flow: creation, the reactions to edits, the main button and
// its companions.
#include "window/uSetupController.h"

#include "window/uSetupAccess.h"
#include "backend/uSetupOperations.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "window/uSetupTexts.h"

#include <algorithm>
#include <utility>

namespace korvane {
namespace {

// The program id that needs the school's consent before it is installed; it is matched against the
// split selection and against each list item's id.
constexpr std::string_view kSal = "KorvaneSAL";

}  // namespace

std::shared_ptr<InstallationRequest> TSetupController::NewRequest(const std::string& key, std::string channel,
                                                                  std::string operation, SecretText auth,
                                                                  std::int64_t replaceServer) {
    // Shared by the copies of the task that carries it; the task wipes it
    // once the run has ended.
    return std::make_shared<InstallationRequest>(
        InstallationRequest{SecretText::Copy(key), std::move(channel), replaceServer, std::move(operation), std::move(auth)});
}

// Runs one backend call and turns any exception into a Failure answer. ESetupWorkerNotStarted is
// caught first so that it keeps its own "not_started" code, which a caller can tell apart from
// other failures.
InstallAnswer TSetupController::RunOnce(const TSetupBackend::Runner& run, InstallationRequest& request,
                                        const InstallationCallbacks& callbacks) {
    InstallAnswer answer;
    try {
        answer = run(request, callbacks);
    } catch (const ESetupWorkerNotStarted& error) {
        answer.result = Failure{error.what(), "not_started"};
    } catch (const std::exception& error) {
        answer.result = Failure{error.what()};
    }
    // The key copy and the authentication are wiped on every path, whether the run answered or
    // threw, so no secret outlives the run.
    request.code.Clear();
    request.auth.Clear();
    return answer;
}

TSetupController::TSetupController(TSetupBackend backend, TSetupTasks& tasks, TSetupPrompts& prompts)
    : FBackend(std::move(backend)), FTasks(tasks), FPrompts(prompts) {
    // Only fixed captions and visibility are set here; SetLabels at the end picks the login and
    // secret labels for the starting authMode.
    FView.brand.caption = texts::kBrand;
    FView.mapCaption.caption = texts::kMapCaption;
    FView.heading.caption = texts::kHeadingLogin;
    FView.setupUpdateButton = {false, true, std::string(texts::kSetupUpdateButton)};
    FView.introChannelLabel.caption = texts::kIntroChannelLabel;
    FView.authGroup.caption = texts::kAuthGroup;
    FView.codeLabel.caption = texts::kCodeLabel;
    FView.recoverCheck = {false, false, std::string(texts::kRecoverCheck)};
    FView.launchButton = {false, true, std::string(texts::kLaunchButton)};
    FView.onyxButton = {false, true, std::string(texts::kOnyxButton)};
    FView.onyxUpdateButton.visible = false;
    FView.serverChoice.caption = texts::kServerChoice;
    FView.serverMeaning.caption = texts::kServerMeaning;
    FView.serverWarning.caption = texts::kServerWarning;
    FView.serverAdvice.caption = texts::kServerAdvice;
    FView.serverConfirm.caption = texts::kServerConfirm;
    FView.closeButton.caption = texts::kCloseButton;
    FView.copyMemoButton.caption = texts::kCopyMemoButton;
    FView.serverContinue.caption = texts::kServerContinue;
    FView.progressCaption.visible = false;
    FView.installProgress.visible = false;
    SetLabels();
}

void TSetupController::FormCreate(std::string_view buildIdentity, std::string_view setupChannel) {
    FView.caption = std::string(texts::kCaptionPrefix) + std::string(buildIdentity);
    FState.FMap.Reset();
    CopyMapTexts();
    // The channel is lower-cased first, so "Beta" or "BETA" also selects index 0; any other value,
    // including an empty one, selects index 1, which SelectedChannel reads back as "stable".
    FState.FSetupChannel = AsciiLower(setupChannel);
    FView.channel = FView.introChannel = FState.FSetupChannel == "beta" ? 0 : 1;
    RefreshView();
}

void TSetupController::PrepareStartup() {
    FState.FInspecting = false;
    FState.FCheckingConnection = false;
    Freeze(false);
    FView.installButton.enabled = FView.serverContinue.enabled = true;
    ResetOnEdit(false, false);
    // Set after ResetOnEdit because ResetOnEdit writes its own map detail.
    FView.mapDetail.caption = texts::kPrepareStartupDetail;
}

void TSetupController::RefreshView() { korvane::RefreshView(FState, FView); }

// ---- small helpers shared by the flow files -------------------------------

void TSetupController::CopyMapTexts() {
    FView.mapStatus.caption = FState.FMap.Title();
    FView.mapDetail.caption = FState.FMap.Detail();
}

void TSetupController::Memo(std::string_view text, TTextColor color) {
    FView.memo.SetText(text);
    FView.memo.color = color;
}

void TSetupController::AddLine(std::string_view line) { FView.memo.Add(line); }

void TSetupController::SetStatus(std::string_view text, TTextColor color) {
    FView.accessStatus.caption = text;
    FView.accessStatus.color = color;
}

// Freezing also hides revealed credentials; unfreezing does not reveal them again, so the person
// must ask anew.
void TSetupController::Freeze(bool frozen) {
    FView.authGroup.enabled = FView.code.enabled = !frozen;
    FView.authLogin.enabled = FView.authSecret.enabled = !frozen;
    if (frozen) FView.credentialsRevealed = false;
}

void TSetupController::SetLabels() {
    // authMode 1 is the teacher login; every other mode (0, and 2 for recovery) uses the
    // administrator e-mail and the installer PIN.
    const bool teacher = FView.authMode == 1;
    FView.authLoginLabel.caption = teacher ? texts::kTeacherLogin : texts::kAdminEmail;
    FView.authSecretLabel.caption = teacher ? texts::kTeacherPassword : texts::kInstallerPin;
}

// Index 0 is "beta" and any other index is "stable", the same mapping FormCreate and
// ApplyInspection use when they set FView.channel.
std::string TSetupController::SelectedChannel() const { return FView.channel == 0 ? "beta" : "stable"; }

// Checked items are stored by their display caption and turned back into ids before joining; with
// nothing checked the result is empty, which InstallButtonClick answers with kChoosePrograms.
std::string TSetupController::CheckedPrograms() const {
    std::vector<std::string> ids;
    for (const auto& item : FView.programList.items) {
        if (item.checked) ids.push_back(ProgramIdFromDisplay(item.caption));
    }
    return JoinProgramList(ids);
}

void TSetupController::ApplyDeveloperLogin() {
    // Only teacher mode takes a developer login, and only when the backend supplies the hook; when
    // the hook returns nothing, the fields keep what they hold.
    if (FView.authMode != 1 || !FBackend.developerLogin) return;
    if (auto login = FBackend.developerLogin()) {
        FView.authLogin.caption = login->first;
        FView.secret = std::move(login->second);
    }
}

// ---- edits ----------------------------------------------------------------

void TSetupController::ResetOnEdit(bool fromAuthMode, bool fromCode) {
    // Any edit withdraws everything the last inspection established (upgrade, restore, sync, Onyx,
    // server preparation), so the main button has to inspect again before it can install.
    FState.FUpgradeVersion.clear();
    FState.FUpgradePending = FState.FUpgradeAuthorized = FState.FReturnPointChoiceRequired = false;
    FState.FUpgradeRequested = false;
    FState.FSyncStarted = false;
    FState.FConnectionSummary.clear();
    FState.FOnyxAllowed = false;
    FState.FOnyxUpdateOffer.clear();
    FState.FOnyxServerId = 0;
    FState.FRestorePending = FState.FRestoreRequested = false;
    FState.FRestoreSelection.clear();
    FView.connectionRetry = FView.programSyncRetry = false;
    FView.memo.color = TTextColor::Normal;

    // The resolution survives only while the key field still matches the key that was resolved; a
    // changed key also forgets the login, the secret and FUpdateReady, so the next click resolves
    // the key again.
    if (KeyText(FView) != FState.FResolvedCode) {
        FState.FResolvedCode.clear();
        FView.authLogin.caption.clear();
        FView.secret.Clear();
        FState.FUpdateReady = false;
    }

    FState.FReleaseVersion.clear();
    FView.releaseValue.caption.clear();
    FState.FMap.Reset();
    ResetInstallationState();
    FState.FInspectedCode.clear();
    FState.FInspectedAuthentication.clear();
    FState.FSchoolName.clear();
    FState.FSchoolRspo.clear();
    FState.FCoreInstalled = false;
    FState.FReturnAvailable = false;
    FState.FNeedsServerPreparation = FState.FServerConfirmed = FState.FComputerReady = false;
    FState.FReplaceServer = 0;
    FView.recoverChecked = false;
    FView.recoverCheck.enabled = false;
    FState.FInstallAction.clear();
    // A change of authentication mode clears the secret even when the key is unchanged, since a
    // PIN and a teacher password are not interchangeable.
    if (fromAuthMode) FView.secret.Clear();

    SetLabels();
    SetStatus(texts::kEnterAccessData);
    Memo(FView.authMode == 1   ? texts::kMemoTeacher
         : FView.authMode == 2 ? texts::kMemoRecovery
                               : texts::kMemoFirst);
    FView.mapStatus.caption = texts::kMapLogin;
    FView.mapDetail.caption = texts::kMapLoginDetail;
    // With no resolved key the paste-key texts replace the login texts just set above.
    if (FState.FResolvedCode.empty()) {
        SetStatus(texts::kPasteKey);
        Memo(texts::kMemoPasteKey);
        FView.mapStatus.caption = texts::kMapResolve;
        FView.mapDetail.caption = texts::kMapResolveDetail;
    } else if (fromAuthMode || fromCode) {
        ApplyDeveloperLogin();
    }
    RefreshView();
}

void TSetupController::CodeChange(const std::string& text) {
    FView.code.caption = text;
    // While a task runs, the typed text is stored but the reset is held back, so the state the
    // task will report into is left in place.
    if (!FState.FInspecting) ResetOnEdit(false, false);
}

void TSetupController::LoginChange(const std::string& text) {
    FView.authLogin.caption = text;
    if (!FState.FInspecting) ResetOnEdit(false, false);
}

void TSetupController::SecretChange(SecretText text) {
    FView.secret = std::move(text);
    if (!FState.FInspecting) ResetOnEdit(false, false);
}

void TSetupController::AuthModeChange(int authMode) {
    // Unlike the text fields, a mode change during a task is ignored entirely, not even stored.
    if (FState.FInspecting) return;
    FView.authMode = authMode;
    ResetOnEdit(true, false);
}

void TSetupController::ServerConfirmClick(bool checked) {
    if (FState.FInspecting) return;
    FView.serverConfirmChecked = checked;
}

void TSetupController::RecoverCheckClick(bool checked) {
    if (FState.FInspecting || !FView.recoverCheck.enabled) return;
    FView.recoverChecked = checked;
}

void TSetupController::RevealCredentials(bool reveal) {
    // Freeze(true) disables the auth group, so credentials cannot be revealed while a task runs.
    FView.credentialsRevealed = reveal && FView.authGroup.visible && FView.authGroup.enabled;
}

// ---- the main button ------------------------------------------------------

bool TSetupController::SchoolApprovalRequired() const {
    // Approval is needed unless access is confirmed and the inspection marked the upgrade as
    // authorized, which ApplyInspection grants only for a local server.
    return !(AccessConfirmed(FState, FView) && FState.FUpgradeAuthorized);
}

void TSetupController::InstallButtonClick() {
    if (FState.FInspecting) return;
    // The maintenance retry takes precedence over every other meaning of the button.
    if (MaintenanceRetryShown(FState, FView)) {
        StartInstalledMaintenance();
        return;
    }
    if (!AccessConfirmed(FState, FView)) {
        // An unconfirmed access starts the inspection, which itself resolves the key first when
        // the key has changed.
        StartAccessInspection({}, FTunnelProbe);
        return;
    }
    // A server installation waits until both the role tick and the computer check have passed;
    // until then the click only refreshes the view.
    if (FState.FNeedsServerPreparation && !(FState.FServerConfirmed && FState.FComputerReady)) {
        RefreshView();
        return;
    }

    // An empty operation means the full server installation or its resumption (kMemoStartingServer
    // below); named operations replace it.
    std::string operation;
    if (FState.FUpgradeRequested) {
        operation = op::Upgrade;
        FState.FUpgradeRequested = false;
    }
    // When both an upgrade and a restore are requested, the restore wins because it is assigned
    // last.
    if (FState.FRestoreRequested || FState.FRestorePending) {
        operation = op::Restore;
        FState.FRestoreRequested = false;
    }
    if (operation.empty() && FView.mode == 1) {
        operation = CheckedPrograms();
        if (operation.empty()) {
            Memo(texts::kChoosePrograms);
            return;
        }
    }

    // Consent is asked only when KorvaneSAL is selected, the backend knows no receipt, and the
    // same server id has not already accepted it during this session; a refusal unchecks SAL and
    // installs the rest, or stops when nothing is left.
    auto selection = SplitProgramList(operation);
    const std::string serverId = std::to_string(FState.FOnyxServerId);
    if (std::find(selection.begin(), selection.end(), kSal) != selection.end() &&
        !(FBackend.salReceiptExists && FBackend.salReceiptExists()) &&
        !(FState.FSalAccepted && FState.FSalServer == serverId)) {
        if (FPrompts.Ask(std::string(texts::kSalConsent), false, TAnswer::No) == TAnswer::Yes) {
            FState.FSalAccepted = true;
            FState.FSalServer = serverId;
        } else {
            selection.erase(std::remove(selection.begin(), selection.end(), kSal), selection.end());
            for (auto& item : FView.programList.items) {
                if (item.id == kSal) item.checked = false;
            }
            operation = JoinProgramList(selection);
            if (operation.empty()) return;
        }
    }

    std::int64_t replaceServer = 0;
    // In recovery mode the replacement tick is mandatory; in other modes it is optional and set by
    // ApplyInspection only for a single server.
    if (FView.authMode == 2 && !FView.recoverChecked) {
        Memo(texts::kConfirmRecovery);
        return;
    }
    // The replacement goes ahead only after an explicit Yes; FReplaceServer carries the server id
    // ApplyInspection found.
    if (FView.recoverChecked) {
        if (FPrompts.Ask(std::string(texts::kRecoverQuestion), false, TAnswer::No) != TAnswer::Yes) return;
        replaceServer = FState.FReplaceServer;
    }

    SecretText auth = BuildAuthentication(FView);
    // A restore that is not already pending needs the school's approval (unless an upgrade is
    // pending) and then carries the chosen return point: parsed JSON when it parses, otherwise the
    // raw text as a JSON string. The selection is cleared so a later restore needs a new choice.
    if (operation == op::Restore && !FState.FRestorePending) {
        if (!FState.FUpgradePending && SchoolApprovalRequired() &&
            !FPrompts.ApproveUpgrade(FState.FSchoolName, FState.FSchoolRspo, auth, true)) {
            return;
        }
        auto selected = TryParseJson(FState.FRestoreSelection);
        auth = WithAuthenticationMember(auth, "restore", selected ? *selected : Json(FState.FRestoreSelection));
        FState.FRestoreSelection.clear();
    }
    // A fresh upgrade, or one whose return-point choice is still open, asks whether to keep the
    // good state; Cancel aborts the click, and Yes or No becomes the boolean keep_good member.
    if (operation == op::Upgrade && (!FState.FUpgradePending || FState.FReturnPointChoiceRequired)) {
        if (!FState.FUpgradePending && SchoolApprovalRequired() &&
            !FPrompts.ApproveUpgrade(FState.FSchoolName, FState.FSchoolRspo, auth, false)) {
            return;
        }
        const TAnswer keepGood = FPrompts.Ask(std::string(texts::kKeepGoodQuestion), true, TAnswer::No);
        if (keepGood == TAnswer::Cancel) return;
        auth = WithAuthenticationMember(auth, "keep_good", keepGood == TAnswer::Yes);
    }
    StartInstallationRun(std::move(operation), std::move(auth), replaceServer);
}

InstallationCallbacks TSetupController::Callbacks(bool withQuestions) {
    InstallationCallbacks callbacks;
    // Progress arrives on the worker and is handed to the window's thread through Sync.
    callbacks.progress = [this](const std::string& snapshot) {
        FTasks.Sync([this, snapshot] {
            try {
                ApplyLiveProgress(snapshot);
            } catch (const std::exception&) {
                // A snapshot that cannot be shown never stops the polling.
            }
        });
    };
    if (withQuestions) {
        // The question callbacks capture their result by reference, so they rely on Sync running
        // the prompt before it returns; they are added only for installations, not for the program
        // sync.
        callbacks.close = [this](const std::string& message) {
            bool approved = false;
            FTasks.Sync([&] { approved = FPrompts.ClosePrograms(message); });
            return approved;
        };
        callbacks.database = [this](const std::string& message) {
            SecretText password;
            FTasks.Sync([&] { password = FPrompts.DatabasePassword(message); });
            return password;
        };
    }
    return callbacks;
}

// Sets FInspecting for the whole run, which blocks the other buttons, edits and CloseQuery until
// ApplyInstallationResult runs. FReplaceServer is cleared because its value already travels in
// replaceServer.
void TSetupController::StartInstallationRun(std::string operation, SecretText auth, std::int64_t replaceServer) {
    Freeze(true);
    FView.recoverChecked = false;
    FView.recoverCheck.enabled = false;
    FState.FReplaceServer = 0;
    FView.connectionRetry = false;
    FState.FInspecting = true;
    FView.installButton.enabled = false;
    FView.installButton.caption = texts::kButtonWaitInstall;
    SetStatus(texts::kInstallationRunning);
    BeginInstallationProgress();
    FView.mapStatus.caption = texts::kMapStarting;
    FView.mapDetail.caption = texts::kMapStartingDetail;
    Memo(operation.empty() ? texts::kMemoStartingServer : texts::kMemoStartingPrograms);

    // The key is read once here and handed to ApplyInstallationResult, so the result is matched
    // with the key the run started with even if the field changes later.
    const std::string key = KeyText(FView);
    auto request = NewRequest(key, SelectedChannel(), operation, std::move(auth), replaceServer);
    auto run = FBackend.runInstallation;
    // Callbacks(true) is built on the window's thread before the task starts; the request is
    // shared with RunOnce, which wipes its secrets.
    FTasks.Run([this, run, request, key, operation, replaceServer, callbacks = Callbacks(true)] {
        const InstallAnswer answer = RunOnce(run, *request, callbacks);
        FTasks.Sync([&] { ApplyInstallationResult(answer, key, operation, replaceServer); });
    });
}

// ---- companions -----------------------------------------------------------

void TSetupController::ServerContinueClick() {
    // The server panel first brings the setup program up to date; only when FUpdateReady is set
    // does the computer check run.
    if (FState.FInspecting) return;
    if (FState.FUpdateReady) {
        StartServerPreflight();
    } else {
        StartSelfUpdate();
    }
}

// Needs an idle window, confirmed access and a known target version. A pending upgrade resumes at
// once through the main button, which turns FUpgradeRequested into op::Upgrade; otherwise the
// self-update runs first with the request still set.
void TSetupController::UpgradeButtonClick() {
    if (!Idle() || !AccessConfirmed(FState, FView) || FState.FUpgradeVersion.empty()) return;
    FView.programSyncRetry = false;
    ResetInstallationState();
    FState.FUpgradeRequested = true;
    if (FState.FUpgradePending) {
        InstallButtonClick();
    } else {
        StartSelfUpdate();
    }
}

void TSetupController::ReturnButtonClick() {
    if (!Idle() || !AccessConfirmed(FState, FView)) return;
    // A pending restore resumes directly; otherwise the return point is read first.
    if (FState.FRestorePending) {
        FState.FRestoreRequested = true;
        InstallButtonClick();
        return;
    }
    RunReturnInfo();
}

// Runs without callbacks, so the backend gets no progress or question hooks during this read.
void TSetupController::RunReturnInfo() {
    FState.FInspecting = true;
    Freeze(true);
    Memo(texts::kReturnInfoRunning);
    RefreshView();
    // The return point is read on the "stable" channel, whatever release the
    // selector shows.
    auto request = NewRequest(KeyText(FView), "stable", std::string(op::ReturnInfo), BuildAuthentication(FView), 0);
    auto run = FBackend.runInstallation;
    FTasks.Run([this, run, request] {
        const InstallAnswer answer = RunOnce(run, *request, {});
        FTasks.Sync([&] {
            FState.FInspecting = false;
            Freeze(false);
            // Only a successful, non-null answer opens the restore dialog; a null value falls to
            // the failure text with an empty reason line.
            if (answer.result.Ok() && !answer.result.Value().is_null()) {
                RefreshView();
                // The return point goes whole to the restore dialog.
                if (auto selection = FPrompts.ChooseRestore(WriteJson(answer.result.Value()))) {
                    FState.FRestoreSelection = *selection;
                    FState.FRestoreRequested = true;
                    InstallButtonClick();
                    return;
                }
                // A cancelled restore dialog clears the memo.
                Memo("");
            } else {
                Memo(texts::kReturnInfoFailed);
                AddLine(answer.result.Ok() ? std::string() : answer.result.Error().message);
            }
            RefreshView();
        });
    });
}

void TSetupController::OnyxButtonClick() {
    // Onyx stays closed while an upgrade is pending; without an installed core it opens only in
    // components mode.
    if (!Idle() || !AccessConfirmed(FState, FView) || !FState.FOnyxAllowed || FState.FUpgradePending) return;
    if (!FState.FCoreInstalled && FView.mode != 1) return;
    FView.connectionRetry = false;
    FPrompts.OpenOnyx();
}

void TSetupController::SetupUpdateButtonClick() {
    if (!FView.setupUpdateButton.visible || !FView.setupUpdateButton.enabled) return;
    StartSelfUpdate({}, true);
}

void TSetupController::CopyMemoButtonClick() {
    if (FState.FInspecting) return;
    FPrompts.CopyToClipboard(FView.memo.Text());
}

// The window may close only when neither an inspection nor an installation is running.
bool TSetupController::CloseQuery() const { return !FState.FInspecting && !FState.FInstallationRunning; }

void TSetupController::ConnectionRetryTimer() {
    // The timer checks the tunnel again only for a school whose core is installed on this
    // computer.
    if (!Idle() || !AccessConfirmed(FState, FView) || !FState.FCoreInstalled) return;
    StartTunnelCheck(FTunnelProbe);
}

void TSetupController::ProgramSyncRetryTimer() {
    if (!Idle() || FState.FUpgradePending || !AccessConfirmed(FState, FView)) return;
    // StartProgramSync refuses to run while FSyncStarted is set, so the timer clears it first.
    FState.FSyncStarted = false;
    StartProgramSync();
}

}  // namespace korvane
