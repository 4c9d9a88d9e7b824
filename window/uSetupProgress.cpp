// A run as the person sees it: live progress with the elapsed time, the
// steps in the memo, and the report, retry state and launch choice that the
// answer leaves behind.
#include "window/uSetupController.h"

#include "window/uSetupAccess.h"
#include "window/uSetupChecks.h"
#include "backend/uSetupOperations.h"
#include "common/Utf.h"
#include "window/uSetupLogView.h"
#include "window/uSetupTexts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Matches the limit that TSetupMap::ApplySnapshot keeps, so a text the map would ignore is dropped
// here before it is parsed.
constexpr std::size_t kSnapshotLimit = 32768;  // UTF-16 units the map accepts
// Only these ids can become launch targets; any other installed program is listed in the report
// but gets no launch button.
constexpr std::array<std::string_view, 8> kLaunchable = {"KorvaneADM", "KorvaneTCR", "KorvaneOffice",
                                                         "KorvaneDIR", "KorvaneLIB", "KorvaneBRD",
                                                         "KorvaneTMS", "KorvaneSAL"};
constexpr std::string_view kSalExe = "KorvaneSAL.exe";

// Any status outside these four gives an empty label, and that step is then left out of the memo.
std::string_view StepLabel(std::string_view status) {
    if (status == "START") return texts::kLabelRunning;
    if (status == "OK") return texts::kLabelOk;
    if (status == "ERROR") return texts::kLabelError;
    if (status == "INTERRUPTED") return texts::kLabelInterrupted;
    return {};
}

// Cleanup and owned-restart steps never reach the memo or the stage caption, though the map still
// receives the whole snapshot.
bool Hidden(std::string_view name) { return name.starts_with("cleanup-") || name.starts_with("restart-owned-"); }

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool IsLaunchable(std::string_view id) {
    return std::find(kLaunchable.begin(), kLaunchable.end(), id) != kLaunchable.end();
}

// Returns null for a missing key, so the callers can test presence and type in one condition.
const Json* Member(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Picks the retry line and, through button, the caption of the install action. restore_pending
// wins even for an upgrade. For an upgrade the button stays kButtonInstallPrograms. A non-upgrade
// state of "accepted" gives kAccepted and kButtonResumeInstall. Any unknown state, "unknown"
// included, falls through to kStartUnconfirmed with kButtonResumeInstall.
std::string RetryLine(std::string_view state, bool isUpgrade, std::string& button) {
    button = texts::kButtonInstallPrograms;
    if (state == "restore_pending") {
        button = texts::kButtonResumeRestore;
        return std::string(texts::kRestorePendingLine);
    }
    if (isUpgrade) {
        if (state == "not_started") return std::string(texts::kUpgradeNotStarted);
        if (state == "upgrade_pending") return std::string(texts::kUpgradePendingLine);
        return std::string(texts::kUpgradeUnconfirmed);
    }
    if (state == "files_in_use") {
        button = texts::kButtonRetryInstall;
        return std::string(texts::kFilesInUse);
    }
    if (state == "not_started" || state == "not_submitted") {
        button = texts::kButtonRetryInstall;
        return std::string(texts::kKeyNotSent);
    }
    if (state == "accepted") {
        button = texts::kButtonResumeInstall;
        return std::string(texts::kAccepted);
    }
    if (state == "confirmation_pending") {
        button = texts::kButtonRetryInstall;
        return std::string(texts::kConfirmationPending);
    }
    button = texts::kButtonResumeInstall;
    return std::string(texts::kStartUnconfirmed);
}

}  // namespace

// ---- the progress display -------------------------------------------------

void TSetupController::BeginInstallationProgress() {
    // The step records hold memo line numbers from the last run, so they are cleared before new
    // lines are added.
    FState.FDisplayedSteps.clear();
    FView.credentialsRevealed = false;
    FView.authGroup.visible = false;
    FView.notice.caption = texts::kNoticeRunning;
    FState.FMap.Reset();
    // The map starts with the server shown as existing when the core is installed, or when access
    // is confirmed in mode 1.
    if (FState.FCoreInstalled || (AccessConfirmed(FState, FView) && FView.mode == 1)) FState.FMap.ExistingSchool();
    FState.FInstallationRunning = true;
    FState.FInstallationFinished = false;
    // Without a clock both the start and the later ticks read 0, so the elapsed time stays at
    // 0:00.
    FState.FInstallationStarted = FBackend.clock ? platform::TickMilliseconds(*FBackend.clock) : 0;
    FState.FLaunchPath.clear();
    FView.launchButton.visible = false;
    FState.FLaunchTargets.clear();
    FState.FInstallationStage = texts::kStageStarting;
    FView.heading.caption = texts::kInstallationRunning;
    FView.authGroup.enabled = false;
    SetStatus(texts::kInstallationRunning);
    // Every control that could start another run or leave the window is hidden or disabled until
    // EndInstallationProgress or ResetInstallationState turns it back on.
    FView.installButton.visible = FView.serverContinue.visible = false;
    FView.programs.enabled = FView.onyxButton.enabled = FView.closeButton.enabled = false;
    FView.setupUpdateButton.enabled = false;
    FView.upgradeButton.visible = FView.upgradeButton.enabled = false;
    FView.progressCaption.visible = FView.installProgress.visible = true;
    FView.progressCaption.color = TTextColor::Normal;
    FView.progressError = false;
    FView.progressMarquee = true;
    FView.progressTimer = true;
    // Called at once so the caption shows the stage and 0:00 before the first timer tick.
    ProgressTimerTimer();
}

void TSetupController::ProgressTimerTimer() {
    const std::int64_t now = FBackend.clock ? platform::TickMilliseconds(*FBackend.clock) : 0;
    // A clock that reads earlier than the start is clamped to 0; 125400 ms gives 125 s, shown as
    // "2:05".
    const std::int64_t seconds = std::max<std::int64_t>(0, (now - FState.FInstallationStarted) / 1000);
    char elapsed[48];
    std::snprintf(elapsed, sizeof elapsed, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    // The caption is the current stage, a line break, then the elapsed label and the time.
    FView.progressCaption.caption =
        FState.FInstallationStage + std::string(texts::kCrLf) + std::string(texts::kElapsed) + elapsed;
}

void TSetupController::EndInstallationProgress(bool success) {
    FView.progressTimer = false;
    FState.FInstallationRunning = false;
    FState.FInstallationFinished = success;
    FView.authGroup.enabled = true;
    FView.progressMarquee = false;
    FView.installProgress.visible = false;
    // After a failure the caption is hidden and the install button shown again; after a success
    // the caption stays, holding the finished text.
    FView.progressCaption.visible = success;
    FView.installButton.visible = !success;
    FView.programs.enabled = FView.onyxButton.enabled = FView.closeButton.enabled = true;
    FView.setupUpdateButton.enabled = FView.upgradeButton.enabled = true;
    if (success) {
        FView.progressCaption.caption = texts::kFinishedCaption;
        FView.progressCaption.color = TTextColor::Green;
        FView.progressError = false;
    } else {
        FView.progressError = true;
    }
}

void TSetupController::ResetInstallationState() {
    // Unlike EndInstallationProgress this also clears the finished flag and the launch target, so
    // a finished run can no longer launch anything.
    FState.FInstallationRunning = FState.FInstallationFinished = false;
    FView.progressTimer = false;
    FView.installProgress.visible = FView.progressCaption.visible = false;
    FView.progressError = false;
    FState.FLaunchPath.clear();
    FView.launchButton.visible = false;
    FState.FLaunchTargets.clear();
    FView.programs.enabled = FView.onyxButton.enabled = FView.closeButton.enabled = true;
    // Everything BeginInstallationProgress disabled comes back: a run that
    // ends in this reset (the program sync after a login) must not leave
    // the upgrade and installer-update buttons shown but dead.
    FView.setupUpdateButton.enabled = FView.upgradeButton.enabled = true;
}

void TSetupController::ApplyLiveProgress(const std::string& snapshot) {
    // The size is checked before parsing, so an oversized text costs no JSON parse.
    if (Utf16Length(snapshot) > kSnapshotLimit) return;
    const auto parsed = TryParseJson(snapshot);
    if (!parsed || !parsed->is_object()) return;
    const Json* stage = Member(*parsed, "stage");
    const Json* status = Member(*parsed, "status");
    // A snapshot is used only when it is an object with string stage and status; otherwise neither
    // the map nor the memo changes.
    if (!stage || !stage->is_string() || !status || !status->is_string()) return;
    FState.FMap.ApplySnapshot(snapshot);
    CopyMapTexts();
    // The notice repeats the map's title only while the left column, where the map itself is
    // drawn, is hidden.
    if (!FView.leftColumnShown) FView.notice.caption = FState.FMap.Title();
    // The map is updated even between runs, but steps and stage text are shown only while a run is
    // going on.
    if (!FState.FInstallationRunning) return;

    if (const Json* steps = Member(*parsed, "steps"); steps && steps->is_object()) {
        bool added = false;
        for (const auto& [name, value] : steps->items()) {
            if (!value.is_string() || Hidden(name)) continue;
            const std::string stepStatus = value.get<std::string>();
            auto shown = std::find_if(FState.FDisplayedSteps.begin(), FState.FDisplayedSteps.end(),
                                      [&](const TDisplayedStep& step) { return step.name == name; });
            // A step whose status was already shown is skipped, so repeated snapshots add no
            // lines.
            if (shown != FState.FDisplayedSteps.end() && shown->status == stepStatus) continue;
            const std::string_view label = StepLabel(stepStatus);
            if (label.empty()) continue;
            const std::string description = StageDescription(name);
            const std::string line = std::string(label) + std::string(texts::kDash) + description;
            auto& lines = FView.memo.lines;
            // A step is rewritten in place only if its recorded 1-based line still exists and
            // still ends with the dash and the same description; AppendAttemptLog or Memo may have
            // moved the text.
            if (shown != FState.FDisplayedSteps.end() && shown->line > 0 && shown->line <= lines.size() &&
                EndsWith(lines[shown->line - 1], std::string(texts::kDash) + description)) {
                lines[shown->line - 1] = line;
                shown->status = stepStatus;
                continue;
            }
            lines.push_back(line);
            added = true;
            if (shown == FState.FDisplayedSteps.end()) {
                FState.FDisplayedSteps.push_back({name, stepStatus, lines.size()});
            } else {
                shown->status = stepStatus;
                shown->line = lines.size();
            }
        }
        // Only new lines move the caret: a snapshot that changes nothing, or
        // a line replaced in place, keeps the person's place and selection.
        if (added) FView.memo.MoveCaret(TCaret::End);
    }

    const std::string stageName = stage->get<std::string>();
    const std::string stageStatus = status->get<std::string>();
    if (!Hidden(stageName)) {
        FState.FInstallationStage = StageDescription(stageName);
        // A finished stage keeps its description with the kStageDone suffix added.
        if (stageStatus == "OK") FState.FInstallationStage += texts::kStageDone;
        SetStatus(FState.FInstallationStage);
    }
    // An ERROR or INTERRUPTED stage freezes the timer and marquee and replaces the caption with
    // the stopped stage and the wait-for-cleanup line, even for a hidden stage name.
    if (stageStatus == "ERROR" || stageStatus == "INTERRUPTED") {
        FView.progressTimer = false;
        FView.progressMarquee = false;
        FView.progressError = true;
        const std::string stopped = std::string(texts::kStopped) + StageDescription(stageName);
        SetStatus(stopped, TTextColor::DarkRed);
        FView.progressCaption.color = TTextColor::DarkRed;
        FState.FInstallationStage = stopped;
        FView.progressCaption.caption = stopped + std::string(texts::kCrLf) + std::string(texts::kWaitCleanup);
    } else if (FView.progressTimer) {
        ProgressTimerTimer();
    }
}

void TSetupController::AppendAttemptLog(const InstallAnswer& answer) {
    const std::string& path = answer.logPath;
    if (path.empty()) return;
    const TLogView view = BuildLogView(path, answer.logRun);
    // The summary goes above everything already in the memo, followed by one empty line.
    if (!view.summary.empty()) {
        TMemo summary;
        summary.SetText(view.summary);
        summary.lines.emplace_back();
        FView.memo.lines.insert(FView.memo.lines.begin(), summary.lines.begin(), summary.lines.end());
        for (auto& step : FState.FDisplayedSteps) {
            // Shifting each recorded line number by the number of inserted lines keeps the
            // in-place step rewrites in ApplyLiveProgress aimed at the right lines.
            if (step.line > 0) step.line += summary.lines.size();
        }
    }
    std::string excerpt = view.text;
    while (EndsWith(excerpt, texts::kCrLf)) excerpt.resize(excerpt.size() - texts::kCrLf.size());
    AddLine("");
    AddLine(texts::kAttemptLog);
    AddLine(path);
    AddLine("");
    AddLine(excerpt);
    // The caret goes to the top so the summary and the first error lines are what the person sees.
    FView.memo.MoveCaret(TCaret::Top);
}

// ---- results --------------------------------------------------------------

void TSetupController::ApplyInstallationResult(const InstallAnswer& reply, const std::string& submittedCode,
                                               const std::string& selectedComponents, std::int64_t replaceId) {
    bool switchToTeacher = false;
    bool success = false;
    // An exception from the core is handled as a failure with no answer: the kNoResult text and
    // the "unknown" retry state.
    try {
        ApplyResultCore(reply, submittedCode, selectedComponents, replaceId, switchToTeacher, success);
    } catch (const std::exception&) {
        switchToTeacher = success = false;
        ApplyInstallationFailure(nullptr, submittedCode, false, replaceId);
    }

    // Only core paths that never ended the progress leave the running flag set; they are closed
    // here as failures.
    if (FState.FInstallationRunning) EndInstallationProgress(false);
    if (switchToTeacher) {
        // The memo is kept across the switch to the teacher login and shown again with
        // kTeacherSwitchMemo appended.
        const std::string kept = FView.memo.Text();
        ResetInstallationState();
        SwitchToTeacherLogin();
        Memo(kept + std::string(texts::kCrLf) + std::string(texts::kCrLf) + std::string(texts::kTeacherSwitchMemo));
    }
    Freeze(false);
    FView.installButton.enabled = true;
    FState.FInspecting = false;
    RefreshView();
    FView.memo.MoveCaret(TCaret::Top);

    // The station program starts by itself only after a successful run whose launch target is the
    // SAL executable, when that file exists and the station is not yet named.
    if (success && FState.FLaunchStationSetup && !FState.FLaunchPath.empty() &&
        EqualsIgnoreAsciiCase(fs::path(FState.FLaunchPath).filename().string(), kSalExe) &&
        FBackend.fileExists && FBackend.fileExists(FState.FLaunchPath) &&
        !(FBackend.salStationNamed && FBackend.salStationNamed())) {
        StartLaunchTarget();
    }
    // Each successful run, whatever its kind, goes on to StartOnyxUpdate.
    if (success) StartOnyxUpdate(false);
}

void TSetupController::ApplyResultCore(const InstallAnswer& reply, const std::string& submittedCode,
                                       const std::string& operation, std::int64_t replaceId,
                                       bool& switchToTeacher, bool& success) {
    // An error answer ends the run as a failure; its retryState also sets the upgrade or restore
    // pending flag, but only for that operation.
    if (!reply.result.Ok()) {
        ApplyInstallationFailure(&reply, submittedCode, operation == op::Upgrade, replaceId);
        const std::string& state = reply.result.Error().retryState;
        if (operation == op::Upgrade) FState.FUpgradePending = state == "upgrade_pending";
        if (operation == op::Restore) FState.FRestorePending = state == "restore_pending";
        return;
    }
    const TRunResult result = ParseRunResult(reply.result.Value());
    // A success answer without a parseable result is handled like a missing answer.
    if (!result.given) {
        ApplyInstallationFailure(nullptr, submittedCode, false, replaceId);
        return;
    }
    const std::string& version = result.version;

    if (operation == op::Restore) {
        // A restore counts only when the result says restored; afterwards nothing is pending, and
        // a return point is marked as available.
        if (!result.restored) {
            ApplyInstallationFailure(nullptr, submittedCode, false, replaceId);
            return;
        }
        FState.FRestorePending = FState.FUpgradePending = false;
        FState.FUpgradeVersion.clear();
        FState.FReturnAvailable = true;
        FState.FReleaseVersion = version;
        FView.releaseValue.caption = version + std::string(texts::kSchoolRelease);
        EndInstallationProgress(true);
        Memo(result.message);
        SetStatus(texts::kRestoreFinished, TTextColor::Green);
        FView.progressCaption.caption = texts::kRestoreFinished;
        AppendAttemptLog(reply);
        return;
    }

    if (operation == op::Upgrade) {
        // An upgrade counts only if it reports upgraded, reaches exactly the version that was
        // offered and carries checks.
        if (!result.upgraded || version != FState.FUpgradeVersion || !result.checksPresent) {
            ApplyInstallationFailure(nullptr, submittedCode, false, replaceId);
            return;
        }
        FState.FReleaseVersion = version;
        FView.releaseValue.caption = version + std::string(texts::kSchoolRelease);
        // The program list is refilled only when the answer carries a release for this same
        // version together with its components.
        if (result.release.given && result.release.version == version && result.components.given) {
            FillPrograms(result.release, result.components);
        }
        // An empty next version means no further upgrade is offered, and no next-upgrade line is
        // added below.
        FState.FUpgradeVersion = result.nextUpgradeVersion;
        FState.FUpgradePending = false;
        EndInstallationProgress(true);
        FState.FReturnAvailable = result.returnPoint;
        Memo(result.message);
        AddLine(VerdictLines(result.checks));
        if (!result.backupPath.empty()) AddLine(std::string(texts::kReturnPointChecked) + result.backupPath);
        if (!FState.FUpgradeVersion.empty()) {
            AddLine(std::string(texts::kNextUpgradeLead) + FState.FUpgradeVersion + std::string(texts::kNextUpgradeTail));
        }
        SetStatus(std::string(texts::kSchoolUpgradedTo) + version, TTextColor::Green);
        // The progress caption takes the access status text rather than a fixed finished text.
        FView.progressCaption.caption = FView.accessStatus.caption;
        FState.FMap.Accept(result.checks);
        CopyMapTexts();
        AppendAttemptLog(reply);
        return;
    }

    Memo(result.message);
    // The server already exists: the run is reset rather than finished, the key is kept, and the
    // window moves to mode 1 for installing programs.
    if (result.componentsOnly) {
        ResetInstallationState();
        SetStatus(texts::kServerAlreadyInstalled, TTextColor::Green);
        switchToTeacher = FView.authMode != 1;
        FView.mapStatus.caption = texts::kMapServerExists;
        FView.mapDetail.caption = texts::kMapServerExistsDetail;
        FView.code.caption = submittedCode;
        FState.FInspectedCode = submittedCode;
        FView.mode = 1;
        FState.FInstallAction = texts::kButtonInstallPrograms;
        RefreshView();
        AppendAttemptLog(reply);
        return;
    }
    // A non-empty operation names the chosen components (a workstation run); the installed set
    // must match it, teacher program included, or the run is handled as a failure.
    const bool workstationRun = !operation.empty();
    if (workstationRun) {
        if (!SameComponentSet(operation, result.installedComponents, TeacherProgram(FView.programList))) {
            ApplyInstallationFailure(nullptr, submittedCode, false, replaceId);
            return;
        }
    }
    EndInstallationProgress(true);
    success = true;
    // In mode 1 only the programs node changes; otherwise the whole server result, with its
    // checks, goes to the map and the memo.
    const bool station = FView.mode == 1;
    if (station) {
        FState.FMap.ProgramsInstalled();
    } else {
        AddLine(VerdictLines(result.checks));
        if (!result.checks.lanDetail.empty()) AddLine(result.checks.lanDetail);
        AddLine(texts::kServerKeepOn);
        FState.FCoreInstalled = true;
        switchToTeacher = true;
        FState.FMap.Accept(result.checks);
        // The key moves the window to mode 1 only when it normalises to exactly 25 UTF-16 units.
        if (Utf16Length(NormaliseSchoolKey(submittedCode)) == 25) {
            FView.code.caption = submittedCode;
            FState.FInspectedCode = submittedCode;
            FView.mode = 1;
            FState.FInstallAction = texts::kButtonInstallPrograms;
        }
        RefreshView();
    }
    CopyMapTexts();
    AddLine(std::string(texts::kFolder) + result.root);
    SetStatus(texts::kInstalledWithChecks, TTextColor::Green);
    if (!result.logPath.empty()) AddLine(std::string(texts::kInstallLog) + result.logPath);
    if (!station) {
        AddLine(std::string(texts::kTeachersAddedLead) + FBackend.platformAddress +
                std::string(texts::kTeachersAddedTail));
    }
    AppendAttemptLog(reply);
    // The launch report is built last, because it puts its text in front of the memo built above.
    if (workstationRun) BuildLaunchReport(result, operation);
}

void TSetupController::BuildLaunchReport(const TRunResult& result, const std::string& selection) {
    const std::string& root = result.root;
    std::string list;
    std::vector<std::string> lines;
    for (const std::string& id : result.installedComponents.names) {
        list += (list.empty() ? "" : ", ") + ProgramDisplayName(id);
        std::string base = root;
        // A program's own root replaces the common root; if an id appears more than once, the last
        // entry wins.
        for (const auto& [name, programRoot] : result.componentRoots) {
            if (name == id) base = programRoot;
        }
        // With root R and id KorvaneTCR the path is R/KorvaneTCR/KorvaneTCR.exe.
        const std::string path = (fs::path(base) / id / (id + ".exe")).string();
        lines.push_back(ProgramDisplayName(id) + ": " + path);
        // A launch target is recorded only for a launchable id and only when the result has a
        // root.
        if (IsLaunchable(id) && !root.empty()) FState.FLaunchTargets.emplace_back(id, path);
    }
    const std::string sentence = std::string(texts::kInstalledList) + list + ".";
    std::string memo = sentence + std::string(texts::kCrLf) + std::string(texts::kShortcuts);
    for (const auto& line : lines) memo += std::string(texts::kCrLf) + line;
    // The memo text built so far follows the report, so the report comes first.
    memo += std::string(texts::kCrLf) + FView.memo.Text();
    Memo(memo);
    const std::string teacher = TeacherProgram(FView.programList);
    // Kept programs are listed, except for the teacher program.
    for (const std::string& id : result.retainedComponents.names) {
        if (id != teacher) AddLine(ProgramDisplayName(id) + std::string(texts::kRetainedTail));
    }

    // Returns the first recorded path for the id, or empty if there is none.
    auto target = [&](std::string_view id) -> std::string {
        for (const auto& [name, path] : FState.FLaunchTargets) {
            if (name == id) return path;
        }
        return {};
    };
    const auto selected = SplitProgramList(selection);
    std::string choice;
    const int index = FView.programIndex;
    // The launch choice is, in order: the row the person last clicked, if it has a target; then
    // the first target; then the first selected id.
    if (index >= 0 && static_cast<std::size_t>(index) < FView.programList.items.size() &&
        !target(FView.programList.items[index].id).empty()) {
        choice = FView.programList.items[index].id;
    } else if (!FState.FLaunchTargets.empty()) {
        choice = FState.FLaunchTargets.front().first;
    } else if (!selected.empty()) {
        choice = selected.front();
    }
    FState.FLaunchStationSetup = result.salStationSetup;
    // When station setup is asked for and KorvaneSAL was selected, it becomes the choice and its
    // three instruction lines are added.
    if (FState.FLaunchStationSetup && std::find(selected.begin(), selected.end(), "KorvaneSAL") != selected.end()) {
        choice = "KorvaneSAL";
        AddLine(texts::kSalForAllUsers);
        AddLine(texts::kSalNameComputer);
        AddLine(texts::kSalAssignment);
    }
    // A choice without a recorded target, such as the fallback selected id, shows no launch
    // button.
    if (!root.empty() && IsLaunchable(choice) && !target(choice).empty()) {
        FState.FLaunchPath = target(choice);
        FView.launchButton.visible = true;
        FView.launchButton.caption = choice == "KorvaneSAL" && FState.FLaunchStationSetup
                                         ? std::string(texts::kSalStationName)
                                         : std::string(texts::kLaunchPrefix) + ProgramDisplayName(choice);
        FView.launchButton.hint = FState.FLaunchPath;
    }
    FView.progressCaption.caption = sentence + std::string(texts::kCrLf) + std::string(texts::kInstallationEnded);
    SetStatus(sentence, TTextColor::Green);
}

void TSetupController::ApplyInstallationFailure(const InstallAnswer* failure, const std::string& submittedCode,
                                                bool isUpgrade, std::int64_t replaceId) {
    // The map is moved to its failed state before its texts are copied into the view.
    EndInstallationProgress(false);
    FState.FMap.Fail();
    CopyMapTexts();
    FView.code.caption = submittedCode;
    FState.FInspectedCode = submittedCode;

    // Only an error answer gives a message and a retry state; a null or ok answer gives kNoResult
    // and "unknown".
    const bool answered = failure && !failure->result.Ok();
    std::string error = answered ? failure->result.Error().message : std::string();
    if (error.empty()) error = texts::kNoResult;
    Memo(error);
    const std::string state = answered ? failure->result.Error().retryState : std::string("unknown");

    std::string button;
    AddLine(RetryLine(state, isUpgrade, button));
    if (state == "restore_pending") FState.FRestorePending = true;
    // When a server install never got its key sent, a positive replaceId is kept and the recover
    // check is turned on and ticked.
    if (!isUpgrade && (state == "not_started" || state == "not_submitted") && replaceId > 0) {
        FState.FReplaceServer = replaceId;
        FView.recoverCheck.enabled = true;
        FView.recoverChecked = true;
    }
    // The do-not-repaste line names the button caption that RetryLine chose.
    if (!isUpgrade) AddLine(std::string(texts::kDoNotRepasteLead) + button + std::string(texts::kDoNotRepasteTail));
    FState.FInstallAction = button;
    SetStatus(texts::kNeedsAttention, TTextColor::DarkRed);
    FView.memo.color = TTextColor::DarkRed;
    // Only a real error answer has a log to attach.
    if (answered) AppendAttemptLog(*failure);
    FView.memo.MoveCaret(TCaret::Top);
}

// ---- launching installed programs -----------------------------------------

void TSetupController::StartLaunchTarget() {
    const fs::path program = FState.FLaunchPath;
    // A missing file, or no fileExists hook at all, is reported in the memo and nothing is
    // started.
    if (!(FBackend.fileExists && FBackend.fileExists(program))) {
        Memo(std::string(texts::kProgramNotFound) + FState.FLaunchPath, TTextColor::DarkRed);
        return;
    }
    std::vector<std::string> args;
    // The SAL executable, compared without regard to ASCII case, is started with
    // -configure-station for station setup and with -panel otherwise; other programs get no
    // arguments.
    if (EqualsIgnoreAsciiCase(program.filename().string(), kSalExe)) {
        args.emplace_back(FState.FLaunchStationSetup ? "-configure-station" : "-panel");
    }
    // A missing launch hook counts the same as a failed launch.
    if (!(FBackend.launch && FBackend.launch(program, args))) {
        Memo(std::string(texts::kProgramNotStarted) + FState.FLaunchPath, TTextColor::DarkRed);
    }
}

void TSetupController::LaunchButtonClick() {
    // Launching needs an idle window, a successful finished run and a recorded path.
    if (!Idle() || !FState.FInstallationFinished || FState.FLaunchPath.empty()) return;
    StartLaunchTarget();
}

void TSetupController::ProgramsClick(int index) {
    // The clicked row is stored even while busy, so BuildLaunchReport can prefer it later.
    FView.programIndex = index;
    if (!Idle() || !FState.FInstallationFinished) return;
    if (index < 0 || static_cast<std::size_t>(index) >= FView.programList.items.size()) return;
    const std::string id = FView.programList.items[index].id;
    std::string path;
    // The last matching target is used; a row without one hides the launch button.
    for (const auto& [name, target] : FState.FLaunchTargets) {
        if (name == id) path = target;
    }
    FState.FLaunchPath = path;
    FView.launchButton.visible = !path.empty();
    FView.launchButton.caption = id == "KorvaneSAL" && FState.FLaunchStationSetup
                                     ? std::string(texts::kSalStationName)
                                     : std::string(texts::kLaunchPrefix) + ProgramDisplayName(id);
    FView.launchButton.hint = path;
}

void TSetupController::ProgramsClickCheck(int index, bool checked) {
    // Ticks are ignored while a key is being inspected.
    if (FState.FInspecting) return;
    if (index < 0 || static_cast<std::size_t>(index) >= FView.programList.items.size()) return;
    auto& item = FView.programList.items[index];
    if (!item.enabled) return;
    item.checked = checked;
    // Changing a tick after a finished run drops that run's launch state and brings back the
    // install action.
    if (FState.FInstallationFinished) {
        ResetInstallationState();
        FState.FInstallAction = texts::kButtonInstallPrograms;
        RefreshView();
    }
}

}  // namespace korvane
