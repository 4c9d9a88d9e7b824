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

// The id of `servers` when it holds exactly one server; 0 otherwise.
std::int64_t OnlyServer(const Json& answer) {
    const auto servers = answer.find("servers");
    if (servers == answer.end() || !servers->is_array() || servers->size() != 1) return 0;
    const Json& server = (*servers)[0];
    if (!server.is_object()) return 0;
    const auto id = server.find("id");
    if (id == server.end() || !id->is_number_integer()) return 0;
    const auto value = id->get<std::int64_t>();
    return value >= 1 ? value : 0;
}

std::string DisplayNames(const Json& ids) {
    std::string names;
    if (!ids.is_array()) return names;
    for (const auto& id : ids) {
        if (!id.is_string()) continue;
        names += (names.empty() ? "" : ", ") + ProgramDisplayName(id.get<std::string>());
    }
    return names;
}

bool HasNames(const Json& result, std::string_view member) {
    const auto value = result.find(member);
    return value != result.end() && value->is_array() && !value->empty();
}

}  // namespace

// ---- key resolution -------------------------------------------------------

void TSetupController::StartKeyResolution(TSetupAccessRunner resolve) {
    if (FState.FInspecting) return;
    const std::string key = KeyText(FView);
    FState.FInspecting = true;
    Freeze(true);
    FView.installButton.caption = texts::kButtonWaitResolve;
    SetStatus(texts::kCheckingKey);
    Memo(texts::kMemoResolving);
    if (!resolve) resolve = FBackend.resolveAccess;
    FTasks.Run([this, resolve, key] {
        std::string answer, error;
        try {
            answer = resolve(key, std::string());
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        FTasks.Sync([this, answer, error, key] { ApplyKeyResolution(answer, error, key); });
    });
}

void TSetupController::ApplyKeyResolution(const std::string& answerText, const std::string& errorText,
                                          const std::string& key) {
    FState.FInspecting = false;
    Freeze(false);
    std::string error = errorText;
    const auto answer = error.empty() ? TryParseJson(answerText) : std::nullopt;
    if (error.empty() && (!answer || !answer->is_object())) error = texts::kNoCentralAnswer;
    if (!error.empty()) {
        SetStatus(texts::kKeyCheckFailed, TTextColor::DarkRed);
        Memo(error);
        RefreshView();
        return;
    }
    // The key is kept in its trimmed form, the form in which every later
    // comparison reads the key field.
    FState.FResolvedCode = key;
    const int authMode = JsonString(*answer, "authentication_mode") == "teacher" ? 1 : 0;
    const bool modeChanged = authMode != FView.authMode;
    FView.authMode = authMode;
    ResetOnEdit(modeChanged, true);
    const std::string mode = JsonString(*answer, "installation_mode");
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
    if (probe) FTunnelProbe = std::move(probe);
    const std::string key = KeyText(FView);
    if (key.empty()) {
        SetStatus(texts::kFillIn, TTextColor::DarkRed);
        Memo(texts::kPasteKeyFirstField);
        FView.focus = TFocusTarget::Code;
        return;
    }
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
    if (FView.authSecret.caption.empty()) {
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
    const std::string auth = BuildAuthentication(FView);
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
    FTasks.Run([this, inspect, key, auth = std::string(auth)]() mutable {
        std::string answer;
        try {
            answer = inspect(key, auth);
        } catch (const std::exception& failure) {
            answer = WriteJson({{"error", failure.what()}});
        }
        FTasks.Sync([this, answer, key, auth] {
            FState.FInspecting = false;
            ApplyInspection(answer, key, auth);
            AfterInspection();
        });
        Cleanse(auth);
    });
}

void TSetupController::ApplyInspection(const std::string& answerText, const std::string& key,
                                       const std::string& authentication) {
    const auto parsed = TryParseJson(answerText);
    const Json answer = parsed && parsed->is_object() ? *parsed : Json::object();
    if (JsonString(answer, "code") == kTeacherAuthRequiredCode) {
        SwitchToTeacherLogin();
        return;
    }
    if (!answer.contains("school_name")) {
        SetStatus(texts::kInspectionFailed, TTextColor::DarkRed);
        std::string fallback = JsonString(answer, "error");
        if (fallback.empty()) fallback = texts::kKeyNotConfirmed;
        Memo(TranslateInstallerCode(JsonString(answer, "code"), fallback), TTextColor::DarkRed);
        AddLine(texts::kFixOrRetry);
        return;
    }
    SetStatus(texts::kSchoolRecognised, TTextColor::Green);
    const std::string mode = JsonString(answer, "installation_mode", "recovery");
    if (mode != "first" && mode != "first_install" && mode != "resume" && mode != "components" &&
        mode != "recovery") {
        Memo(texts::kUnknownSchoolState);
        SetStatus(texts::kSchoolStateUnconfirmed, TTextColor::DarkRed);
        return;
    }
    const auto release = answer.find("release");
    if (release == answer.end() || !release->is_object() || JsonString(*release, "version").empty()) {
        Memo(mode == "first_install" ? texts::kNoStableRelease : texts::kNoSchoolRelease);
        SetStatus(texts::kReleaseUnconfirmed, TTextColor::DarkRed);
        return;
    }

    FState.FReleaseVersion = JsonString(*release, "version");
    FState.FUpgradeVersion.clear();
    FState.FUpgradePending = FState.FReturnPointChoiceRequired = false;
    FState.FSyncStarted = false;
    FState.FReturnAvailable = JsonIsTrue(answer, "return_point");
    FState.FRestorePending = JsonIsTrue(answer, "restore_pending");
    if (const auto upgrade = answer.find("upgrade"); upgrade != answer.end() && upgrade->is_object()) {
        FState.FUpgradeVersion = JsonString(*upgrade, "version");
        FState.FUpgradePending = JsonIsTrue(*upgrade, "pending");
        FState.FReturnPointChoiceRequired = JsonIsTrue(*upgrade, "return_point_choice_required");
    }
    FView.channel = JsonString(*release, "channel", "stable") == "stable" ? 1 : 0;
    FView.introChannel = FView.channel;
    FView.releaseValue.caption =
        FState.FReleaseVersion + std::string(mode == "first_install" ? texts::kFirstInstallRelease : texts::kSchoolRelease);

    FState.FInspectedCode = key;
    FState.FInspectedAuthentication = Sha256Hex(authentication);
    FState.FSchoolName = JsonString(answer, "school_name");
    FState.FSchoolRspo = JsonString(answer, "rspo");
    FState.FOnyxServerId = SchoolServerId(answer);
    const bool localServer = JsonIsTrue(answer, "local_server");
    FState.FUpgradeAuthorized = localServer && JsonIsTrue(answer, "upgrade_authorized");

    const auto credentials = TryParseJson(authentication);
    const bool teacher = credentials && credentials->is_object() && JsonString(*credentials, "mode") == "teacher";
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

    const std::int64_t onlyServer = OnlyServer(answer);
    if (mode == "recovery" && JsonIsTrue(answer, "can_restore")) {
        if (onlyServer > 0) {
            FState.FReplaceServer = onlyServer;
            FView.recoverCheck.enabled = true;
            FState.FInstallAction = texts::kButtonRecoverServer;
            AddLine(texts::kRecoveryConfirmed);
        } else {
            AddLine(texts::kSeveralServers);
        }
    } else if (JsonString(answer, "credential_kind", "recovery_code") == "application_key") {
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

    FillPrograms(*release, answer.contains("components") ? answer["components"] : Json());
    if (FState.FSalAccepted && FState.FSalServer == std::to_string(FState.FOnyxServerId)) {
        for (auto& item : FView.programList.items) {
            if (item.id == "KorvaneSAL") item.checked = true;
        }
    }
    if (FState.FOnyxAllowed) AddLine(texts::kOnyxHint);
}

void TSetupController::AfterInspection() {
    Freeze(false);
    RefreshView();
    if (!AccessConfirmed(FState, FView)) return;
    if (FView.mode == 1) {
        if (FState.FRestorePending) {
            FState.FInstallAction = texts::kButtonResumeRestore;
            RefreshView();
        } else if (FState.FUpgradePending) {
            AddLine(texts::kUpgradeStartedResume);
        } else {
            AddLine(texts::kConnectionConfirmedAtLogin);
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

void TSetupController::FillPrograms(const Json& release, const Json& components) {
    FView.programList = FillProgramList(release, components);
    FView.programIndex = -1;
    FState.FOnyxAllowed = FView.programList.onyxAllowed;
}

// ---- teacher login --------------------------------------------------------

void TSetupController::SwitchToTeacherLogin() {
    // One reset, as for a change of the login mode; the fields are emptied
    // before it so that it does not run again for each of them.
    FView.authMode = 1;
    FView.authLogin.caption.clear();
    Cleanse(FView.authSecret.caption);
    FView.authSecret.caption.clear();
    ResetOnEdit(true, false);  // also fills the developer login once the key is resolved
    if (FState.FResolvedCode.empty()) ApplyDeveloperLogin();
    SetStatus(texts::kTeacherSwitchStatus);
    Memo(texts::kTeacherSwitchMemo);
    RefreshView();
}

// ---- server panel ---------------------------------------------------------

void TSetupController::StartServerPreflight(ReleaseCheck probe) {
    if (FState.FInspecting) return;
    if (!AccessConfirmed(FState, FView) || !FState.FNeedsServerPreparation) {
        FView.preflightMemo.caption = texts::kLoginFirst;
        return;
    }
    if (!FView.serverConfirmChecked) {
        FView.preflightMemo.caption = texts::kConfirmRoleFirst;
        FView.focus = TFocusTarget::ServerConfirm;
        return;
    }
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
            result = {false, std::string(texts::kReadinessUnconfirmed) + failure.what()};
        }
        FTasks.Sync([this, result] { ApplyServerPreflight(result); });
    });
}

void TSetupController::ApplyServerPreflight(const TCheckResult& result) {
    FState.FInspecting = false;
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
        FView.connectionRetry = AccessConfirmed(FState, FView) && FState.FCoreInstalled;
    }
    FView.authGroup.enabled = true;
    FView.installButton.enabled = true;
    RefreshView();
}

// ---- program sync ---------------------------------------------------------

void TSetupController::StartProgramSync() {
    if (FState.FSyncStarted || !Idle() || FState.FUpgradePending || FState.FRestorePending ||
        !AccessConfirmed(FState, FView)) {
        return;
    }
    FState.FSyncStarted = true;
    FView.connectionRetry = FView.programSyncRetry = false;
    const std::string keptMemo = FView.memo.Text();
    FState.FInspecting = true;
    BeginInstallationProgress();
    FState.FInstallationStage = texts::kStageSync;
    ProgressTimerTimer();
    const std::string key = KeyText(FView);
    const std::string auth = BuildAuthentication(FView);
    auto run = FBackend.runInstallation;
    InstallationCallbacks callbacks = Callbacks(false);
    FTasks.Run([this, run, key, auth = std::string(auth), callbacks, keptMemo]() mutable {
        std::string reply;
        try {
            reply = run(key, "stable", std::string(op::SyncPrograms), auth, 0, callbacks);
        } catch (const std::exception& failure) {
            reply = WriteJson({{"ok", false}, {"error", failure.what()}});
        }
        Cleanse(auth);
        FTasks.Sync([this, reply, keptMemo] { ApplyProgramSync(reply, keptMemo); });
    });
}

void TSetupController::ApplyProgramSync(const std::string& reply, const std::string& keptMemo) {
    FState.FInspecting = false;
    ResetInstallationState();
    Memo(keptMemo);
    const auto answer = TryParseJson(reply);
    const bool ok = answer && answer->is_object() && JsonIsTrue(*answer, "ok") && answer->contains("result") &&
                    (*answer)["result"].is_object();
    if (ok) {
        const Json& result = (*answer)["result"];
        if (HasNames(result, "installed_components")) {
            AddLine(std::string(texts::kSyncUpdatedLead) + JsonString(result, "version") + ": " +
                    DisplayNames(result["installed_components"]) + ".");
        }
        if (HasNames(result, "deferred_components")) {
            AddLine(std::string(texts::kSyncDeferredLead) + DisplayNames(result["deferred_components"]) +
                    std::string(texts::kSyncDeferredTail));
            FView.programSyncRetry = true;
        }
    } else {
        AddLine(texts::kSyncFailed);
        AddLine(answer && answer->is_object() ? JsonString(*answer, "error") : reply);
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
