// Start-up maintenance of the programs already installed on this computer,
// the offers found on the way (SAL, a newer school release) and the ONYX
// update offer with its approval.
#include "window/uSetupController.h"

#include "backend/uSetupOperations.h"
#include "window/uSetupTexts.h"

#include <utility>

namespace korvane {
namespace {

std::string Text(std::string_view text) { return std::string(text); }

// The request of an approved release update: installed mode with the
// version to move to; the approval dialog adds the school's password.
SecretText ReleaseApproval(const std::string& version) {
    const Json approval{{"mode", "installed"}, {"login", ""}, {"password", ""}, {"keep_good", false},
                        {"target_version", version}};
    return SecretText(WriteJson(approval));
}

}  // namespace

// Returns at once while another run is in progress (FInspecting), so a second start cannot overlap
// the first. It clears the ONYX offer first, so a stale offer button is hidden until this run's
// result brings a new offer. An empty approval starts an unattended run with the maintenance
// credentials text. A non-empty one comes from OfferRelease and already carries the approved
// target version.
void TSetupController::StartInstalledMaintenance(SecretText approval) {
    if (FState.FInspecting) return;
    ApplyOnyxUpdateOffer(Json());
    FState.FStartupMaintenanceDone = true;
    FState.FInspecting = true;
    FState.FMaintenanceRetry = false;
    // The approval decides later whether OfferRelease runs, so an approved release update does not
    // offer the same release again when it finishes.
    const bool approved = !approval.Empty();
    SecretText auth = approved ? std::move(approval) : SecretText(Text(texts::kMaintenanceCredentials));

    // Freeze(true) is undone in both result paths, ApplyInstalledMaintenance and
    // ApplyInstalledMaintenanceFailure, so every answer unfreezes the window.
    Freeze(true);
    BeginInstallationProgress();
    FState.FInstallationStage = texts::kStageMaintenance;
    SetStatus(texts::kStageMaintenance);
    ProgressTimerTimer();
    Memo(texts::kMemoMaintenance);
    if (!FState.FSetupVersionSummary.empty()) AddLine(FState.FSetupVersionSummary);

    auto request = NewRequest("", FState.FSetupChannel, Text(op::MaintainInstalled), std::move(auth), 0);
    auto run = FBackend.runInstallation;
    // The task captures the runner and the request by value and only runs the backend. Applying
    // the answer to the view is handed to FTasks.Sync rather than done in the task itself.
    FTasks.Run([this, run, request, approved, callbacks = Callbacks(true)] {
        const InstallAnswer answer = RunOnce(run, *request, callbacks);
        FTasks.Sync([&] { ApplyInstalledMaintenance(answer, approved); });
    });
}

void TSetupController::ApplyInstalledMaintenance(const InstallAnswer& answer, bool approved) {
    // Success needs an Ok answer whose value is a JSON object. Anything else, such as an Ok answer
    // holding an array, takes the failure path.
    if (!answer.result.Ok() || !answer.result.Value().is_object()) {
        ApplyInstalledMaintenanceFailure(answer);
        return;
    }
    const Json& result = answer.result.Value();
    std::vector<std::string> lines;
    // Only string entries of "messages" count. A missing, non-array or all-non-string "messages"
    // leaves lines empty, which means nothing is installed here.
    if (const auto messages = result.find("messages"); messages != result.end() && messages->is_array()) {
        for (const Json& line : *messages) {
            if (line.is_string()) lines.push_back(line.get<std::string>());
        }
    }
    // FInspecting is cleared before the offers below. OfferRelease may call
    // StartInstalledMaintenance again, and its re-entry guard would otherwise block it.
    FState.FInspecting = false;
    Freeze(false);
    EndInstallationProgress(true);
    if (lines.empty()) {
        // Nothing is installed here: no installation was finished, the
        // window waits for the school key.
        ResetInstallationState();
        // With no resolved code yet, the window asks for the key to be pasted; once a code is
        // resolved, it asks for the access data instead.
        SetStatus(FState.FResolvedCode.empty() ? texts::kPasteKey : texts::kEnterAccessData);
        FView.mapStatus.caption = texts::kMapInstallerChecked;
        FView.mapDetail.caption = texts::kMapInstallerCheckedDetail;
    }
    RefreshView();
    AddLine("");
    // A missing "onyx_update" yields null, which ApplyOnyxUpdateOffer treats as no offer and so
    // hides the button.
    ApplyOnyxUpdateOffer(result.value("onyx_update", Json()));
    for (const std::string& line : lines) AddLine(line);
    AddLine(texts::kMaintenanceKeyNote);
    // The SAL question comes before the release offer, because an accepted release starts a new
    // maintenance run at once.
    OfferSal(result);
    if (!approved) OfferRelease(result);
}

// Sets FMaintenanceRetry, which the next StartInstalledMaintenance clears. The second line
// explains the failure: an Ok answer that is not an object gets the fixed no-result text, and a
// failed answer shows its own error message.
void TSetupController::ApplyInstalledMaintenanceFailure(const InstallAnswer& answer) {
    FState.FInspecting = false;
    Freeze(false);
    FState.FMaintenanceRetry = true;
    EndInstallationProgress(false);
    RefreshView();
    AddLine("");
    AddLine(texts::kMaintenanceUnfinished);
    AddLine(answer.result.Ok() ? Text(texts::kMaintenanceNoResult) : answer.result.Error().message);
    AppendAttemptLog(answer);
}

// Once per window, however often maintenance runs: the school found on the
// LAN may have SAL ticked after the login.
void TSetupController::OfferSal(const Json& result) {
    const std::string server = JsonString(result, "sal_server");
    // An empty server returns without setting FSalPrompted, so a later run that does find a server
    // can still ask. Once the question is asked, it is never asked again for this window.
    if (server.empty() || FState.FSalPrompted) return;
    FState.FSalPrompted = true;
    FState.FSalServer = server;
    const std::string question = Text(texts::kSalFoundOnLan) + Text(texts::kCrLf) + JsonString(result, "sal_school") +
                                 Text(texts::kCrLf) + Text(texts::kCrLf) + Text(texts::kSalConsent);
    // Defaults to No, so only an explicit Yes accepts SAL.
    FState.FSalAccepted = FPrompts.Ask(question, false, TAnswer::No) == TAnswer::Yes;
    if (FState.FSalAccepted) AddLine(texts::kSalAfterLogin);
}

// A newer release of the school found on the way: approved with the
// school's password, then the return-point question; Cancel starts nothing.
void TSetupController::OfferRelease(const Json& result) {
    // Returns quietly when "upgrade" is missing, is not an object, or has an empty version, so no
    // dialog opens.
    const auto upgrade = result.find("upgrade");
    if (upgrade == result.end() || !upgrade->is_object()) return;
    const std::string version = JsonString(*upgrade, "version");
    if (version.empty()) return;
    SecretText approval = ReleaseApproval(version);
    // The approval is passed by reference, so the dialog can add to it; a refusal leaves
    // everything as it was.
    if (!FPrompts.ApproveUpgrade(JsonString(result, "school_name"), JsonString(result, "rspo"), approval, false)) {
        return;
    }
    const TAnswer keepGood = FPrompts.Ask(Text(texts::kKeepGoodQuestion), true, TAnswer::No);
    if (keepGood == TAnswer::Cancel) return;
    // Yes sets keep_good to true and No leaves it false. The run then starts with approved set,
    // which keeps OfferRelease from running again.
    StartInstalledMaintenance(WithAuthenticationMember(approval, "keep_good", keepGood == TAnswer::Yes));
}

// Every call first empties the stored offer and the caption, so any input that does not qualify
// hides the button. An offer qualifies only as an object with "available" true and a non-empty
// "items" array. The whole offer is kept as JSON text, which StartOnyxUpdate later sends back.
void TSetupController::ApplyOnyxUpdateOffer(const Json& offer) {
    FState.FOnyxUpdateOffer.clear();
    FView.onyxUpdateButton.caption.clear();
    FView.onyxUpdateButton.hint.clear();
    const Json items = offer.is_object() ? offer.value("items", Json()) : Json();
    if (offer.is_object() && JsonIsTrue(offer, "available") && items.is_array() && !items.empty()) {
        const Json& first = items.front();
        const Json build = first.is_object() ? first.value("build", Json()) : Json();
        FState.FOnyxUpdateOffer = WriteJson(offer);
        // The caption is built from the first item. A string build is used as it is, a number
        // build 42 gives "42", and any other build is left empty.
        FView.onyxUpdateButton.caption = Text(texts::kOnyxUpdatePrefix) + JsonString(first, "version") +
                                         Text(texts::kOnyxUpdateBuild) +
                                         (build.is_string()   ? build.get<std::string>()
                                          : build.is_number() ? build.dump()
                                                              : std::string());
        FView.onyxUpdateButton.hint =
            JsonString(offer, "school_name") + Text(texts::kCrLf) + Text(texts::kOnyxUpdateHint);
    }
    RefreshView();
}

void TSetupController::OnyxUpdateButtonClick() {
    // A click does nothing unless the button is both visible and enabled and an offer is stored.
    if (!FView.onyxUpdateButton.visible || !FView.onyxUpdateButton.enabled || FState.FOnyxUpdateOffer.empty()) return;
    StartOnyxUpdate(true);
}

// Refuses to start during maintenance or an installation. A check sends {"action":"check"}. An
// approval re-parses the stored offer and overwrites its "action" with "approve". An offer that
// cannot be parsed returns before FInspecting is set, so nothing is left locked.
void TSetupController::StartOnyxUpdate(bool approve) {
    if (FState.FInspecting || FState.FInstallationRunning) return;
    Json request{{"action", "check"}};
    if (approve) {
        std::optional<Json> offer = TryParseJson(FState.FOnyxUpdateOffer);
        if (!offer || !offer->is_object()) return;
        request = std::move(*offer);
        request["action"] = "approve";
    }
    FState.FInspecting = true;
    RefreshView();
    // The close button stays disabled until ApplyOnyxUpdate enables it again.
    FView.closeButton.enabled = false;
    AddLine(approve ? texts::kOnyxApproving : texts::kOnyxChecking);

    auto call = NewRequest("", FState.FSetupChannel, Text(op::OnyxUpdate), SecretText(WriteJson(request)), 0);
    auto run = FBackend.runInstallation;
    FTasks.Run([this, run, call, approve] {
        const InstallAnswer answer = RunOnce(run, *call, {});
        FTasks.Sync([&] { ApplyOnyxUpdate(answer, approve); });
    });
}

void TSetupController::ApplyOnyxUpdate(const InstallAnswer& answer, bool approve) {
    // A failed or non-object answer becomes null, so one check covers both unfinished cases.
    const Json result = answer.result.Ok() && answer.result.Value().is_object() ? answer.result.Value() : Json();
    if (result.is_null()) {
        AddLine(texts::kOnyxUnfinished);
        if (!answer.result.Ok() && !answer.result.Error().message.empty()) AddLine(answer.result.Error().message);
    } else if (approve) {
        const auto items = result.find("items");
        std::size_t tablets = 0;
        if (items != result.end() && items->is_array()) {
            // Only object items are counted. Each one adds a line: the approved text, or the
            // item's own "message", or the not-confirmed text when no message is given.
            for (const Json& item : *items) {
                if (!item.is_object()) continue;
                ++tablets;
                AddLine(Text(texts::kOnyxTabletPrefix) + JsonString(item, "ssid") +
                        (JsonIsTrue(item, "approved")
                             ? Text(texts::kOnyxTabletApproved)
                             : ": " + JsonString(item, "message", Text(texts::kOnyxTabletNotConfirmed))));
            }
        }
        // A missing "failed" counts as 0.
        const Json failed = result.value("failed", Json(0));
        // An answer that names no tablet approved nothing: the offer stays.
        if (tablets == 0) {
            AddLine(texts::kOnyxNoTablets);
        } else if (failed == Json(0)) {
            FState.FOnyxUpdateOffer.clear();
            AddLine(texts::kOnyxTabletsFetch);
        }
    } else {
        // A check answer carries a fresh offer, and ApplyOnyxUpdateOffer replaces or hides the
        // button from it.
        ApplyOnyxUpdateOffer(result);
        const std::string message = JsonString(result, "message");
        if (!message.empty()) AddLine(Text(texts::kOnyxLinePrefix) + message);
    }
    FState.FInspecting = false;
    FView.closeButton.enabled = true;
    RefreshView();
}

}  // namespace korvane
