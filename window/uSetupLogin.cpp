// From a pasted key to a confirmed login, and the checks that keep an
// installed school connected: key resolution, access inspection, the switch
// to teacher login, the server panel, the tunnel check and the program sync.
#include "window/uSetupController.h"

#include "window/uSetupAccess.h"
#include "backend/uSetupOperations.h"
#include "common/Encoding.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "window/uSetupTexts.h"

#include <utility>

namespace korvane {
namespace {

// The `mode` of a credentials JSON.
std::string CredentialsMode(const SecretText& authentication) {
    // A credentials text that does not parse leaves the value default-constructed, from which the
    // "mode" member is read.
    WipedJson credentials;
    if (auto parsed = TryParseJson(authentication.View())) credentials.value = std::move(*parsed);
    return JsonString(credentials.value, "mode");
}

std::string DisplayNames(const TNameList& ids) {
    std::string names;
    // Ids become display names joined by ", ".
    for (const auto& id : ids.names) names += (names.empty() ? "" : ", ") + ProgramDisplayName(id);
    return names;
}

// A list counts only when the answer gave it and it has at least one name.
bool HasNames(const TNameList& list) { return list.given && !list.names.empty(); }

}  // namespace

// ---- key resolution -------------------------------------------------------

void TSetupController::StartKeyResolution(TSetupAccessRunner resolve) {
    // The key is read on the window's thread before the task starts, so later edits do not reach
    // the running resolution.
    if (FState.FInspecting) return;
    const std::string key = KeyText(FView);
    FState.FInspecting = true;
    Freeze(true);
    FView.installButton.caption = texts::kButtonWaitResolve;
    SetStatus(texts::kCheckingKey);
    Memo(texts::kMemoResolving);
    if (!resolve) resolve = FBackend.resolveAccess;
    FTasks.Run([this, resolve, key] {
        TAccessAnswer answer;
        std::string error;
        try {
            // Resolution sends the key with an empty secret: only the key is checked here.
            answer = resolve(SecretText::Copy(key), SecretText());
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        FTasks.Sync([&] { ApplyKeyResolution(answer, error, key); });
    });
}

void TSetupController::ApplyKeyResolution(const TAccessAnswer& answer, const std::string& error,
                                          const std::string& key) {
    FState.FInspecting = false;
    Freeze(false);
    // On failure FResolvedCode stays as it was, so the next click tries the resolution again.
    if (!error.empty()) {
        SetStatus(texts::kKeyCheckFailed, TTextColor::DarkRed);
        Memo(error);
        RefreshView();
        return;
    }
    // The key is kept in its trimmed form, the form in which every later
    // comparison reads the key field.
    FState.FResolvedCode = key;
    // Any answer other than "teacher" selects mode 0, so a recovery mode 2 falls back to 0 after a
    // resolution.
    const int authMode = answer.authenticationMode == "teacher" ? 1 : 0;
    const bool modeChanged = authMode != FView.authMode;
    FView.authMode = authMode;
    ResetOnEdit(modeChanged, true);
    const std::string& mode = answer.installationMode;
    // An unrecognised installation mode keeps the texts ResetOnEdit wrote.
    if (mode == "components") {
        SetStatus(texts::kResolvedComponents);
        Memo(texts::kMemoResolvedComponents);
    } else if (mode == "first_install") {
        SetStatus(texts::kResolvedFirst);
        Memo(texts::kMemoResolvedFirst);
    } else if (mode == "resume") {
        SetStatus(texts::kResolvedResume);
        Memo(texts::kMemoResolvedResume);
    }
    RefreshView();
    FView.focus = TFocusTarget::Login;
}

// ---- access inspection ----------------------------------------------------

void TSetupController::StartAccessInspection(TSetupAccessRunner inspect, TTunnelProbe probe) {
    if (FState.FInspecting) return;
    // The probe is stored so the later tunnel checks (after login, on the retry timer, after the
    // sync) use the same one.
    if (probe) FTunnelProbe = std::move(probe);
    const std::string key = KeyText(FView);
    if (key.empty()) {
        SetStatus(texts::kFillIn, TTextColor::DarkRed);
        Memo(texts::kPasteKeyFirstField);
        FView.focus = TFocusTarget::Code;
        return;
    }
    // An unresolved key is resolved first with the same runner, and the click ends there; the
    // person clicks again to inspect.
    if (key != FState.FResolvedCode) {
        StartKeyResolution(std::move(inspect));
        return;
    }
    if (Trim(FView.authLogin.caption).empty()) {
        Memo(std::string(texts::kEnterLead) + AsciiLower(FView.authLoginLabel.caption) +
             std::string(texts::kSecondFieldTail));
        FView.focus = TFocusTarget::Login;
        RefreshView();
        return;
    }
    if (FView.secret.Empty()) {
        Memo(FView.authMode == 1 ? texts::kTeacherPasswordThird : texts::kPinThird);
        FView.focus = TFocusTarget::Secret;
        RefreshView();
        return;
    }

    FView.connectionRetry = false;
    FTunnelChecked = false;
    FState.FConnectionSummary.clear();
    FState.FOnyxAllowed = false;
    FState.FOnyxUpdateOffer.clear();
    FState.FCoreInstalled = false;
    // Shared by the copies of the task; wiped once the inspection is applied.
    auto auth = std::make_shared<SecretText>(BuildAuthentication(FView));
    // The inspected key and authentication are cleared before the run, so the previous login no
    // longer counts while the new one is checked.
    FState.FInspectedCode.clear();
    FState.FInspectedAuthentication.clear();
    FState.FReplaceServer = 0;
    FView.recoverChecked = false;
    FView.recoverCheck.enabled = false;
    FState.FInspecting = true;
    Freeze(true);
    Memo(texts::kCheckingKeyAndState);
    SetStatus(texts::kWaitCheckingSchool);
    FView.installButton.caption = texts::kButtonWaitData;
    if (!inspect) inspect = FBackend.resolveAccess;
    FTasks.Run([this, inspect, key, auth] {
        TAccessAnswer answer;
        try {
            answer = inspect(SecretText::Copy(key), *auth);
        } catch (const std::exception& failure) {
            answer = TAccessAnswer{};
            answer.error = failure.what();
        }
        FTasks.Sync([&] {
            FState.FInspecting = false;
            // ApplyInspection and AfterInspection run in the same Sync, so the view never shows an
            // inspection without its follow-up.
            ApplyInspection(answer, key, *auth);
            AfterInspection();
        });
        auth->Clear();
    });
}

void TSetupController::ApplyInspection(const TAccessAnswer& answer, const std::string& key,
                                       const SecretText& authentication) {
    // The demand for a teacher login bypasses every other field of the answer.
    if (answer.code == kTeacherAuthRequiredCode) {
        SwitchToTeacherLogin();
        return;
    }
    if (!answer.hasSchoolName) {
        SetStatus(texts::kInspectionFailed, TTextColor::DarkRed);
        Memo(TranslateInstallerCode(answer.code, answer.error.empty() ? texts::kKeyNotConfirmed : answer.error),
             TTextColor::DarkRed);
        AddLine(texts::kFixOrRetry);
        return;
    }
    SetStatus(texts::kSchoolRecognised, TTextColor::Green);
    const std::string& mode = answer.installationMode;
    // Only these five modes are accepted; any other leaves the release and the school unset.
    if (mode != "first" && mode != "first_install" && mode != "resume" && mode != "components" &&
        mode != "recovery") {
        Memo(texts::kUnknownSchoolState);
        SetStatus(texts::kSchoolStateUnconfirmed, TTextColor::DarkRed);
        return;
    }
    const TReleaseInfo& release = answer.release;
    if (!release.given || release.version.empty()) {
        Memo(mode == "first_install" ? texts::kNoStableRelease : texts::kNoSchoolRelease);
        SetStatus(texts::kReleaseUnconfirmed, TTextColor::DarkRed);
        return;
    }

    // State is written only once the school, the mode and the release have all passed their
    // checks.
    FState.FReleaseVersion = release.version;
    FState.FUpgradeVersion.clear();
    FState.FUpgradePending = FState.FReturnPointChoiceRequired = false;
    FState.FSyncStarted = false;
    FState.FReturnAvailable = answer.returnPoint;
    FState.FRestorePending = answer.restorePending;
    if (answer.hasUpgrade) {
        FState.FUpgradeVersion = answer.upgradeVersion;
        FState.FUpgradePending = answer.upgradePending;
        FState.FReturnPointChoiceRequired = answer.returnPointChoiceRequired;
    }
    // Only "stable" selects index 1; every other channel selects beta.
    FView.channel = release.channel == "stable" ? 1 : 0;
    FView.introChannel = FView.channel;
    FView.releaseValue.caption =
        FState.FReleaseVersion + std::string(mode == "first_install" ? texts::kFirstInstallRelease : texts::kSchoolRelease);

    FState.FInspectedCode = key;
    // Only a SHA-256 hash of the authentication is kept, enough to compare a later login without
    // storing the secret.
    FState.FInspectedAuthentication = Sha256Hex(authentication.View());
    FState.FSchoolName = answer.schoolName;
    FState.FSchoolRspo = answer.rspo;
    FState.FOnyxServerId = answer.serverId;
    const bool localServer = answer.localServer;
    // An upgrade counts as authorized only when the inspection reached this computer's own server.
    FState.FUpgradeAuthorized = localServer && answer.upgradeAuthorized;

    const bool teacher = CredentialsMode(authentication) == "teacher";
    // A components school requires a teacher login; a key, e-mail and PIN login is switched over,
    // which also clears the inspected values just set.
    if (mode == "components" && !teacher) {
        SwitchToTeacherLogin();
        return;
    }

    FState.FNeedsServerPreparation = mode == "first" || mode == "first_install" || mode == "recovery";
    FView.mode = mode == "components" ? 1 : 0;
    if (FState.FNeedsServerPreparation) {
        FState.FServerConfirmed = FState.FComputerReady = false;
        FView.serverConfirmChecked = false;
        FView.serverContinue.caption = texts::kServerContinue;
        FView.preflightMemo.caption = FState.FSchoolName + std::string(texts::kConfirmServerPreparation);
    }
    Memo(FState.FSchoolName + std::string(texts::kCrLf) + std::string(texts::kRspo) + FState.FSchoolRspo);
    FView.mapStatus.caption = texts::kSchoolRecognised;
    FView.mapDetail.caption = FState.FSchoolName;

    const std::int64_t onlyServer = answer.onlyServer;
    // A restorable recovery with exactly one server (onlyServer above zero) offers to replace it;
    // otherwise the person is told there are several.
    if (mode == "recovery" && answer.canRestore) {
        if (onlyServer > 0) {
            FState.FReplaceServer = onlyServer;
            FView.recoverCheck.enabled = true;
            FState.FInstallAction = texts::kButtonRecoverServer;
            AddLine(texts::kRecoveryConfirmed);
        } else {
            AddLine(texts::kSeveralServers);
        }
    } else if (answer.credentialKind == "application_key" && !localServer) {
        // The local inspection of this computer's own server carries the
        // key's kind too; there the key was used long ago and the server's
        // own buttons (upgrade, restore) belong to the case below.
        AddLine(texts::kApplicationKey);
        if (onlyServer > 0) {
            FState.FReplaceServer = onlyServer;
            FView.recoverCheck.enabled = true;
            AddLine(texts::kRecoveryNeedsTick);
        }
    } else {
        if (localServer) {
            FState.FCoreInstalled = true;
            if (FState.FRestorePending) {
                AddLine(texts::kRestoreInterrupted);
            } else if (FState.FUpgradePending) {
                AddLine(std::string(texts::kUpgradeInterruptedLead) + FState.FUpgradeVersion +
                        std::string(texts::kUpgradeInterruptedTail));
                AddLine(texts::kServerMayBeStopped);
            } else {
                AddLine(texts::kTeacherOnServer);
                if (!FState.FUpgradeVersion.empty()) {
                    AddLine(std::string(texts::kReleaseAvailableLead) + FState.FUpgradeVersion +
                            std::string(texts::kReleaseAvailableTail));
                }
            }
        } else if (teacher) {
            AddLine(texts::kTeacherChecked);
            AddLine(std::string(texts::kUpgradeOnServerLead) + FState.FReleaseVersion + ".");
        } else {
            AddLine(texts::kKeyEmailPinChecked);
        }
        if (mode == "components") {
            FState.FMap.ExistingSchool();
            FView.mode = 1;
            FState.FInstallAction = texts::kButtonInstallPrograms;
            if (!FState.FUpgradePending) AddLine(texts::kFullInstallDone);
        } else if (mode == "resume") {
            FState.FInstallAction = texts::kButtonResumeInstall;
            AddLine(texts::kResumeOnSameComputer);
        } else {
            AddLine(texts::kCheckSchoolName);
        }
    }

    // Reached in every branch past the teacher switch, including recovery and application key;
    // FillPrograms also sets FOnyxAllowed, read at the end.
    FillPrograms(release, answer.components);
    // SAL consent already given for this server id ticks SAL again in the fresh list.
    if (FState.FSalAccepted && FState.FSalServer == std::to_string(FState.FOnyxServerId)) {
        for (auto& item : FView.programList.items) {
            if (item.id == "KorvaneSAL") item.checked = true;
        }
    }
    if (FState.FOnyxAllowed) AddLine(texts::kOnyxHint);
}

void TSetupController::AfterInspection() {
    // The window is unfrozen even when the inspection failed, so the person can correct the
    // fields.
    Freeze(false);
    RefreshView();
    if (!AccessConfirmed(FState, FView)) return;
    // In components mode a pending restore changes the button's action, a pending upgrade only
    // adds a note, and otherwise the program sync starts; neither pending case starts the sync.
    if (FView.mode == 1) {
        if (FState.FRestorePending) {
            FState.FInstallAction = texts::kButtonResumeRestore;
            RefreshView();
        } else if (FState.FUpgradePending) {
            AddLine(texts::kUpgradeStartedResume);
        } else {
            AddLine(texts::kConnectionConfirmedAtLogin);
            // The memo is saved as the connection summary so the tunnel check and the sync can
            // restore it under their own lines.
            FState.FConnectionSummary = FView.memo.Text();
            StartProgramSync();
        }
    } else if (FState.FCoreInstalled) {
        // A login that confirms this computer as the school's server checks
        // the tunnel at once; later checks follow ConnectionRetry.
        FState.FConnectionSummary = FView.memo.Text();
        StartTunnelCheck(FTunnelProbe);
    }
}

void TSetupController::FillPrograms(const TReleaseInfo& release, const TNameList& components) {
    FView.programList = FillProgramList(release, components);
    // The selection index -1 means no program is selected in the freshly filled list.
    FView.programIndex = -1;
    FState.FOnyxAllowed = FView.programList.onyxAllowed;
}

// ---- teacher login --------------------------------------------------------

void TSetupController::SwitchToTeacherLogin() {
    // Only the login itself is withdrawn: the map, the release line and the
    // school stay as the last step left them (a finished server installation
    // keeps showing its success).
    FState.FInspectedCode.clear();
    FState.FInspectedAuthentication.clear();
    FState.FInstallAction.clear();
    FState.FOnyxAllowed = false;
    FState.FOnyxUpdateOffer.clear();
    FState.FConnectionSummary.clear();
    FView.connectionRetry = false;
    FState.FNeedsServerPreparation = FState.FServerConfirmed = FState.FComputerReady = false;
    FView.serverConfirmChecked = false;
    FState.FReplaceServer = 0;
    FView.recoverChecked = false;
    FView.recoverCheck.enabled = false;
    // authMode must be 1 before ApplyDeveloperLogin, which does nothing in other modes.
    FView.authMode = 1;
    FView.authLogin.caption.clear();
    FView.secret.Clear();
    ApplyDeveloperLogin();
    SetLabels();
    SetStatus(texts::kTeacherSwitchStatus);
    Memo(texts::kTeacherSwitchMemo);
    RefreshView();
}

// ---- server panel ---------------------------------------------------------

void TSetupController::StartServerPreflight(ReleaseCheck probe) {
    if (FState.FInspecting) return;
    // The computer check belongs only to a confirmed login that needs server preparation.
    if (!AccessConfirmed(FState, FView) || !FState.FNeedsServerPreparation) {
        FView.preflightMemo.caption = texts::kLoginFirst;
        return;
    }
    if (!FView.serverConfirmChecked) {
        FView.preflightMemo.caption = texts::kConfirmRoleFirst;
        FView.focus = TFocusTarget::ServerConfirm;
        return;
    }
    // The role counts as confirmed from here on, while FComputerReady stays false until the check
    // passes, so the main button waits for it.
    FState.FServerConfirmed = true;
    FState.FComputerReady = false;
    FState.FInspecting = true;
    FView.serverChoice.enabled = FView.serverContinue.enabled = false;
    FView.serverContinue.caption = texts::kServerContinueWait;
    FView.preflightMemo.caption = texts::kComputerChecking;
    FView.mapStatus.caption = texts::kMapCheckingComputer;
    FView.mapDetail.caption = texts::kMapCheckingComputerDetail;
    const std::string channel = SelectedChannel();
    auto check = FBackend.checkComputer;
    FTasks.Run([this, check, channel, probe] {
        TCheckResult result;
        try {
            result = check(channel, probe);
        } catch (const std::exception& failure) {
            // An exception becomes a negative verdict whose report carries the reason.
            result = {false, std::string(texts::kReadinessUnconfirmed) + failure.what()};
        }
        FTasks.Sync([this, result] { ApplyServerPreflight(result); });
    });
}

void TSetupController::ApplyServerPreflight(const TCheckResult& result) {
    FState.FInspecting = false;
    // The verdict alone unlocks the main button through FComputerReady; a failure relabels the
    // continue button so the check can be repeated.
    FState.FComputerReady = result.verdict;
    FView.preflightMemo.caption = result.report;
    Memo(result.report);
    FView.serverChoice.enabled = FView.serverContinue.enabled = true;
    if (!result.verdict) {
        FView.serverContinue.caption = texts::kServerContinueRetryComputer;
        FView.mapStatus.caption = texts::kMapComputerAttention;
        FView.mapDetail.caption = texts::kMapComputerAttentionDetail;
        RefreshView();
        return;
    }
    FView.mapStatus.caption = texts::kMapComputerChecked;
    FView.mapDetail.caption = texts::kMapComputerCheckedDetail;
    RefreshView();
    FView.focus = TFocusTarget::InstallButton;
}

// ---- tunnel check ---------------------------------------------------------

void TSetupController::StartTunnelCheck(TTunnelProbe probe) {
    if (FState.FInspecting) return;
    // FInspecting blocks other tasks; FCheckingConnection marks that this task is the tunnel
    // check.
    FState.FInspecting = FState.FCheckingConnection = true;
    // The timer rests while a check runs; a failure arms it again.
    FView.connectionRetry = false;
    FView.authGroup.enabled = false;
    FView.installButton.enabled = FView.onyxButton.enabled = false;
    SetStatus(texts::kCheckingConnection);
    Memo(FState.FConnectionSummary + std::string(texts::kCrLf) + std::string(texts::kCheckingTunnel));
    auto check = FBackend.checkTunnel;
    FTasks.Run([this, check, probe] {
        TCheckResult result;
        try {
            result = check(probe);
        } catch (const std::exception& failure) {
            result = {false, std::string(texts::kTunnelCheckFailed) + failure.what()};
        }
        FTasks.Sync([this, result] { ApplyTunnelCheck(result); });
    });
}

// FTunnelChecked is set whatever the verdict, so ApplyProgramSync does not start a second check
// after this one.
void TSetupController::ApplyTunnelCheck(const TCheckResult& result) {
    FState.FInspecting = FState.FCheckingConnection = false;
    FTunnelChecked = true;
    Memo(FState.FConnectionSummary);
    if (result.verdict) {
        AddLine(texts::kTunnelAvailable);
        SetStatus(texts::kConnectionConfirmed, TTextColor::Green);
    } else {
        Memo(std::string(texts::kConnectionError) + std::string(texts::kCrLf) + result.report +
             std::string(texts::kCrLf) + std::string(texts::kCrLf) + FState.FConnectionSummary);
        SetStatus(texts::kConnectionNeedsAttention, TTextColor::DarkRed);
        // The retry timer is armed only while the login is still confirmed and the core is
        // installed here.
        FView.connectionRetry = AccessConfirmed(FState, FView) && FState.FCoreInstalled;
    }
    FView.authGroup.enabled = true;
    FView.installButton.enabled = true;
    RefreshView();
}

// ---- program sync ---------------------------------------------------------

void TSetupController::StartProgramSync() {
    // Runs at most once per login: FSyncStarted is cleared by ResetOnEdit, by ApplyInspection and
    // by the retry timer. A pending upgrade or restore takes precedence over the sync.
    if (FState.FSyncStarted || !Idle() || FState.FUpgradePending || FState.FRestorePending ||
        !AccessConfirmed(FState, FView)) {
        return;
    }
    FState.FSyncStarted = true;
    FView.connectionRetry = FView.programSyncRetry = false;
    // The memo is kept so it can be restored under the sync's own lines once the progress display
    // ends.
    const std::string keptMemo = FView.memo.Text();
    FState.FInspecting = true;
    BeginInstallationProgress();
    FState.FInstallationStage = texts::kStageSync;
    ProgressTimerTimer();
    // The sync always runs on the "stable" channel, and Callbacks(false) gives it progress only,
    // with no close or database questions.
    auto request = NewRequest(KeyText(FView), "stable", std::string(op::SyncPrograms), BuildAuthentication(FView), 0);
    auto run = FBackend.runInstallation;
    FTasks.Run([this, run, request, callbacks = Callbacks(false), keptMemo] {
        const InstallAnswer answer = RunOnce(run, *request, callbacks);
        FTasks.Sync([&] { ApplyProgramSync(answer, keptMemo); });
    });
}

void TSetupController::ApplyProgramSync(const InstallAnswer& answer, const std::string& keptMemo) {
    FState.FInspecting = false;
    ResetInstallationState();
    Memo(keptMemo);
    // A result counts only when the run succeeded and its value parses; otherwise the failure
    // lines are shown, with an empty reason line when the run succeeded.
    const TRunResult result = answer.result.Ok() ? ParseRunResult(answer.result.Value()) : TRunResult{};
    if (result.given) {
        if (HasNames(result.installedComponents)) {
            AddLine(std::string(texts::kSyncUpdatedLead) + result.version + ": " +
                    DisplayNames(result.installedComponents) + ".");
        }
        if (HasNames(result.deferredComponents)) {
            AddLine(std::string(texts::kSyncDeferredLead) + DisplayNames(result.deferredComponents) +
                    std::string(texts::kSyncDeferredTail));
            // Deferred programs arm the sync retry timer, which starts the sync again when the
            // window is idle.
            FView.programSyncRetry = true;
        }
    } else {
        AddLine(texts::kSyncFailed);
        AddLine(answer.result.Ok() ? std::string() : answer.result.Error().message);
        AddLine(texts::kSyncRetryLogin);
    }
    SetStatus(texts::kSchoolRecognised, TTextColor::Green);
    Freeze(false);
    FView.installButton.enabled = true;
    RefreshView();
    // A teacher's login on the school's own server also checks its tunnel,
    // once the sync is done.
    if (FState.FCoreInstalled && AccessConfirmed(FState, FView) && !FTunnelChecked) {
        FState.FConnectionSummary = FView.memo.Text();
        StartTunnelCheck(FTunnelProbe);
    }
}

}  // namespace korvane
