// The installer's own update check: at start-up, before the computer check
// and before a school upgrade (automatic), or from its button (manual).
#include "window/uSetupController.h"

#include "common/Errors.h"
#include "window/uSetupTexts.h"

#include <utility>

namespace korvane {
namespace {

// Joins the parts with CRLF, so an empty part gives a blank line: {"a", "", "b"} becomes
// "a\r\n\r\nb".
std::string Lines(std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (auto part : parts) {
        if (!first) text += texts::kCrLf;
        text += part;
        first = false;
    }
    return text;
}

}  // namespace

// Returns at once while an inspection, an installation or a connection check runs. FInspecting
// stays true until ApplySelfUpdate, so a second check cannot start while this one runs.
void TSetupController::StartSelfUpdate(TSetupUpdateRunner update, bool manual) {
    if (FState.FInspecting || FState.FInstallationRunning || FState.FCheckingConnection) return;
    // A manual check drops any pending upgrade request; ApplySelfUpdate's manual branch returns
    // before it would start one anyway.
    if (manual) FState.FUpgradeRequested = false;
    FView.setupUpdateButton.enabled = false;
    FView.setupUpdateButton.caption = texts::kSetupUpdateDownloading;
    FState.FUpdateReady = false;
    FState.FInspecting = true;
    // The form stays frozen and both action buttons stay disabled until ApplySelfUpdate undoes
    // this on the interface thread.
    Freeze(true);
    FView.serverContinue.enabled = FView.installButton.enabled = false;

    // A manual check uses the installer's own channel; the automatic one uses the channel selected
    // in the window.
    const std::string channel = manual ? FState.FSetupChannel : SelectedChannel();
    FView.serverContinue.caption = texts::kServerContinueWait;
    FView.installButton.caption = texts::kButtonWaitInstaller;
    FView.mapStatus.caption = texts::kMapCheckingInstaller;
    FView.mapDetail.caption = texts::kMapCheckingInstallerDetail;
    FView.preflightMemo.caption = texts::kPreflightChecking;
    Memo(texts::kPreflightChecking);
    if (manual) {
        FView.mapStatus.caption = texts::kMapManualUpdate;
        FView.mapDetail.caption = texts::kMapManualUpdateDetail;
        FView.preflightMemo.caption = texts::kMapManualUpdateDetail;
        Memo(texts::kMapManualUpdateDetail);
    }

    // Only the window's own check leads into the start-up maintenance.
    const bool startupRun = !update;
    // The runner and the log writer are copied into the task, so the pool thread does not read
    // FBackend.
    if (!update) update = FBackend.updateInstaller;
    auto writeLog = FBackend.writeStartupLog;
    FTasks.Run([this, update, channel, manual, writeLog, startupRun] {
        bool launched = false, success = false, updateAvailable = false, runtimeFailure = false;
        std::string summary, errorText;
        // Records the message and, when a log writer is set, logs the error's description under
        // the self-update stage.
        auto failed = [&](const std::exception& error) {
            errorText = error.what();
            if (writeLog) writeLog(texts::kSelfUpdateLogStage, DescribeError(error));
        };
        try {
            const TInstallerUpdate outcome = update(channel);
            launched = outcome.started;
            summary = outcome.message;
            success = true;
        } catch (const ESetupUpdateAvailable& error) {
            failed(error);
            updateAvailable = true;
        } catch (const ESetupWorkerNotStarted& error) {
            failed(error);
            // A worker that did not start shows a retry text in place of its own message.
            errorText = texts::kWorkerNotStartedRetry;
            runtimeFailure = true;
        } catch (const ESetupNativeRuntimeError& error) {
            failed(error);
            runtimeFailure = true;
        } catch (const std::exception& error) {
            failed(error);
        }
        // The outcome is copied into the hand-over, which runs ApplySelfUpdate on the interface
        // thread while the pool thread waits.
        FTasks.Sync([=, this] {
            ApplySelfUpdate(manual, launched, success, summary, errorText, updateAvailable, runtimeFailure,
                            startupRun);
        });
    });
}

// Runs on the interface thread with the pool task's outcome. It ends the busy state and sets the
// captions for success, runtime failure or other failure. It then either reports a manual check or
// continues the start-up sequence.
void TSetupController::ApplySelfUpdate(bool manual, bool launched, bool success,
                                       const std::string& summary, const std::string& errorText,
                                       bool updateAvailable, bool runtimeFailure, bool startupRun) {
    FState.FInspecting = false;
    FState.FUpdateReady = success;
    // The update button is offered when a newer installer exists, or after a manual check that
    // failed.
    const bool offer = updateAvailable || (manual && !success);
    FView.setupUpdateButton.visible = FView.setupUpdateButton.enabled = offer;
    FView.setupUpdateButton.caption = texts::kSetupUpdateButton;
    // A newer installer that was started takes over and the application ends, leaving the form
    // frozen.
    if (success && launched) {
        FPrompts.Terminate();
        return;
    }
    Freeze(false);
    FView.installButton.enabled = FView.serverContinue.enabled = true;

    const std::string logPath = FBackend.startupLogPath ? FBackend.startupLogPath().string() : std::string();
    // Example: with a confirmed login and summary "X", the memo reads "X" and then the
    // may-continue text. When the login is not confirmed, the paste-key text follows instead.
    const bool confirmed = AccessConfirmed(FState, FView);
    if (success) {
        FState.FSetupVersionSummary = summary;
        FView.serverContinue.caption = texts::kServerContinue;
        std::string text(confirmed ? texts::kInstallerCurrent : texts::kPasteKeyAndNext);
        if (!summary.empty()) {
            text = Lines({summary, confirmed ? texts::kYouMayContinue : texts::kPasteKeyAndNext});
        }
        FView.preflightMemo.caption = text;
        FView.mapStatus.caption = texts::kMapInstallerChecked;
        FView.mapDetail.caption = texts::kMapInstallerCheckedDetail;
    } else if (runtimeFailure) {
        FView.serverContinue.caption = texts::kServerContinueRetryInstaller;
        // The log path stays empty when the backend has no startupLogPath hook.
        FView.preflightMemo.caption = Lines({errorText, "", texts::kInstallerLog, logPath});
        FView.mapStatus.caption = texts::kMapWindowsRetry;
        FView.mapDetail.caption = texts::kMapWindowsRetryDetail;
    } else {
        FView.serverContinue.caption = texts::kServerContinueRetryInstaller;
        FView.preflightMemo.caption =
            Lines({texts::kUpdateCheckUnfinished, "", errorText, "", texts::kInstallerLog, logPath});
        FView.mapStatus.caption = texts::kMapUpdatePaused;
        FView.mapDetail.caption = texts::kMapUpdatePausedDetail;
    }
    Memo(FView.preflightMemo.caption);
    RefreshView();

    // A manual check ends here and replaces the memo text with its own report; it never starts
    // maintenance or an upgrade.
    if (manual) {
        std::string text;
        if (success) {
            text = summary.empty() ? std::string(texts::kSetupCurrent) : Lines({summary, texts::kYouMayContinue});
        } else {
            text = Lines({texts::kSetupUpdateFailed, errorText, "", texts::kInstallerLog, logPath});
        }
        Memo(text);
        FView.preflightMemo.caption = text;
        return;
    }
    // A current installer first keeps the installed programs current, once
    // per window. An upgrade the person clicked goes first: after a failed
    // start-up check it is what this check was started for.
    if (!success) {
        FState.FUpgradeRequested = false;
    } else if (FState.FUpgradeRequested) {
        InstallButtonClick();
    } else if (startupRun && !FState.FStartupMaintenanceDone) {
        StartInstalledMaintenance();
    }
}

}  // namespace korvane
