/*
 * Drives the SAL setup window's state with no UI code. TSetupSalWindowState holds the visible
 * texts, button states and timers, and hands out at most one job request at a time. The caller
 * runs that request through RunSalSetupJob and feeds the result back to JobFinished. JobFinished
 * clears the running job, then applies rooms, an assignment or a camera frame, and may return a
 * follow-up rooms job. RunSalSetupJob turns any std::exception into errorText instead of letting
 * it reach the window.
 */
#include "sal/uSetupSalModel.h"

#include "sal/uSetupSalClient.h"

#include "common/Encoding.h"

namespace korvane::sal {
namespace {

constexpr std::string_view kJpegDataUrl = "data:image/jpeg;base64,";

std::string Text(const Json& object, const char* name) { return JsonString(object, name); }

// Returns 0 for missing, non-integer or above INT64_MAX; callers treat 0 as no room.
std::int64_t Integer(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return 0;
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX) return 0;
    return found->get<std::int64_t>();
}

}  // namespace

TSalSetupJobResult RunSalSetupJob(const std::filesystem::path& profile, const TSalSetupJobRequest& request,
                                  const SalInstaller& installer, const TSetupSalOptions& options) {
    TSalSetupJobResult result;
    result.operation = request.operation;
    try {
        if (request.operation == "install") {
            // The installer runs before the client is built, so a profile the client refuses
            // surfaces only after SAL was installed.
            if (!installer) throw SetupError(std::string(kSalInstallNotBuilt));
            const Json installed = installer(profile);
            if (!installed.is_object()) throw SetupError("Brak odpowiedzi instalatora SAL.");
            if (!JsonIsTrue(installed, "ok")) {
                const std::string error = JsonString(installed, "error");
                throw SetupError(error.empty() ? "Nie zainstalowano SAL." : error);
            }
        }
        TSetupSalClient client(profile, options);
        Json answer;
        // An install ends with the same assignment as "assign"; any operation not named here reads
        // the rooms.
        if (request.operation == "install" || request.operation == "assign") {
            answer = client.Assign(request.room, request.previous);
        } else if (request.operation == "camera") {
            answer = client.Camera();
        } else {
            answer = client.Rooms();
        }
        result.response = WriteJson(answer);
    } catch (const std::exception& error) {
        result.errorText = error.what();
        // An exception with empty text still yields a non-empty errorText, which JobFinished needs
        // to tell a failure from a success.
        if (result.errorText.empty()) result.errorText = "Nie wykonano operacji SAL.";
    }
    return result;
}

std::optional<TSalSetupJobRequest> TSetupSalWindowState::FormShow(std::string schoolName) {
    School = std::move(schoolName);
    return StartJob("rooms", 0);
}

std::optional<TSalSetupJobRequest> TSetupSalWindowState::StartJob(const std::string& operation, std::int64_t room) {
    // While a job runs, no new request is handed out, so the caller has nothing to run.
    if (FJob) return std::nullopt;
    TSalSetupJobRequest job;
    job.operation = operation;
    job.room = static_cast<std::int32_t>(room);
    job.previous = static_cast<std::int32_t>(FCurrentRoom);
    FJob = job;
    UpdateButtons();
    PollOn = true;
    // A camera job sets no Status, leaving the last room message shown.
    if (operation == "install") Status = "Instalowanie SAL i przypisywanie sali…";
    if (operation == "assign") Status = "Zapisywanie przypisania tego komputera…";
    if (operation == "rooms") Status = "Odczytywanie sal ze szkolnego serwera…";
    return job;
}

void TSetupSalWindowState::UpdateButtons() {
    const bool idle = !FJob;
    RoomsEnabled = idle;
    RefreshEnabled = idle;
    CloseEnabled = idle;
    // Install needs the server's installation window to be open; Change also needs a room already
    // assigned.
    InstallEnabled = idle && FOpen;
    ChangeEnabled = idle && FOpen && FCurrentRoom > 0;
}

std::optional<TSalSetupJobRequest> TSetupSalWindowState::Click(TSalButton button) {
    if (FJob) return std::nullopt;
    if (button == TSalButton::Refresh) return StartJob("rooms", 0);
    // Refresh needs no selection; Install and every other button need a listed room.
    if (Selected < 0 || Selected >= static_cast<int>(Rooms.size())) {
        Status = "Wybierz salę z listy.";
        return std::nullopt;
    }
    // The preview is stopped and cleared before the room changes, so the old room's frame does not
    // stay on screen.
    CameraTimerOn = false;
    Preview.reset();
    // Any button other than Install starts an assignment, with FCurrentRoom sent as the previous
    // room.
    return StartJob(button == TSalButton::Install ? "install" : "assign", Rooms[Selected].roomId);
}

std::optional<TSalSetupJobRequest> TSetupSalWindowState::CameraTick() {
    // Ticks that arrive while a job runs are dropped, not queued.
    if (!CameraTimerOn || FJob) return std::nullopt;
    return StartJob("camera", 0);
}

void TSetupSalWindowState::Fail(const std::string& operation, const std::string& message) {
    if (operation == "camera") {
        Preview.reset();
        CameraStatus = message;
        return;
    }
    Status = message;
    // A failed room read clears FOpen, which disables Install and Change until the rooms are read
    // successfully again.
    if (operation == "rooms") {
        FOpen = false;
        UpdateButtons();
    }
}

void TSetupSalWindowState::ApplyRooms(const Json& answer) {
    FOpen = JsonIsTrue(answer, "open");
    // Everything is reset first, so an answer without "current" or "rooms" shows no assignment and
    // an empty list.
    FCurrentRoom = 0;
    Current = "Ten komputer nie ma jeszcze przypisanej sali.";
    Rooms.clear();
    Selected = -1;
    if (auto rooms = answer.find("rooms"); rooms != answer.end() && rooms->is_array()) {
        for (const Json& room : *rooms) {
            if (!room.is_object()) continue;
            Rooms.push_back({Text(room, "nazwa") + " — " + Text(room, "location"), Integer(room, "idsala")});
        }
    }
    bool inserted = false;
    if (auto current = answer.find("current"); current != answer.end() && current->is_object()) {
        const std::int64_t id = Integer(*current, "room_id");
        if (id > 0) {
            FCurrentRoom = id;
            Current = "Ten komputer: " + Text(*current, "room_name") + " — " + Text(*current, "location");
            // The current room goes first and is selected. E.g. with three listed rooms, Rooms
            // holds four and Summary shows "3 / total".
            Rooms.insert(Rooms.begin(), {"Obecna: " + Text(*current, "room_name"), id});
            Selected = 0;
            inserted = true;
        }
    }
    Summary = "Pozostałe sale: " + std::to_string(Rooms.size() - (inserted ? 1 : 0)) + " / " +
              std::to_string(Integer(answer, "total"));
    Status = FOpen ? "Okno instalacji do " + Text(answer, "until_local") + ". Wybierz salę."
                   : "Okno instalowania SAL jest zamknięte. Włącz je w ADM.";
    UpdateButtons();
    // The preview polls only for a station that has an assigned room.
    CameraTimerOn = FCurrentRoom > 0;
}

std::optional<TSalSetupJobRequest> TSetupSalWindowState::JobFinished(const TSalSetupJobResult& result) {
    // Cleared first so that a follow-up job can start below and the buttons show the idle state.
    FJob.reset();
    PollOn = false;
    UpdateButtons();
    const std::string& operation = result.operation;
    if (!result.errorText.empty()) {
        Fail(operation, result.errorText);
        return std::nullopt;
    }
    const auto answer = TryParseJson(result.response);
    if (!answer || !answer->is_object()) {
        Fail(operation, "Nieprawidłowa odpowiedź serwera.");
        return std::nullopt;
    }
    if (operation == "camera") {
        const std::string image = Text(*answer, "image");
        std::optional<TRgbImage> picture;
        // A missing data URL prefix, bad Base64 or a frame that DecodeJpeg refuses all end as the
        // same "no JPEG" failure; DecodeJpeg's reason is dropped.
        if (image.starts_with(kJpegDataUrl)) {
            if (const auto bytes = Base64Decode(std::string_view(image).substr(kJpegDataUrl.size()))) {
                auto decoded = DecodeJpeg(*bytes);
                if (auto* ok = std::get_if<TRgbImage>(&decoded)) picture = std::move(*ok);
            }
        }
        if (!picture) {
            Fail(operation, "Brak obrazu JPEG.");
            return std::nullopt;
        }
        Preview = std::move(picture);
        CameraStatus = "Obraz kamery przypisanej do tego stanowiska.";
        return std::nullopt;
    }
    if (operation == "install" || operation == "assign") {
        // An assignment is confirmed only with the room it was given.
        if (Integer(*answer, "room_id") < 1) {
            Fail(operation, std::string(kSalServerAnswerInvalid));
            return std::nullopt;
        }
        // Reached only with room_id 1 or more; a missing room_id reads as 0 and fails above.
        FCurrentRoom = Integer(*answer, "room_id");
        Current = "Ten komputer: " + Text(*answer, "room_name") + " — " + Text(*answer, "location");
        Status = "SAL przypisany. Połączenie ze szkołą potwierdzone. Sprawdź numer sali i kamerę.";
        CameraStatus = "Sprawdzanie kamery…";
        CameraTimerOn = true;
        // The caller must run this follow-up like any other returned job. When it finishes,
        // ApplyRooms refreshes the list and sets the camera timer again from FCurrentRoom.
        return StartJob("rooms", 0);
    }
    // Only a rooms answer reaches this point; it rebuilds the list.
    ApplyRooms(*answer);
    return std::nullopt;
}

}  // namespace korvane::sal
