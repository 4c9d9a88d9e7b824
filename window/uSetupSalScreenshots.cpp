/*
 * Drives the SAL window through three states with a scripted job runner in place of a server,
 * checking each state before taking its screenshot. The runner answers from a shared stage
 * counter: before install it returns three open rooms, after install the assigned room plus the
 * other two, and at stage 2 a closed window. Every camera job fails.
 */
#include "window/uSetupSalScreenshots.h"

#include "common/Errors.h"
#include "sal/qt/uSetupSalWindow.h"

#include <QListWidget>
#include <QPushButton>

#include <atomic>

namespace korvane {
namespace {

// Before installation, three open rooms are listed.
constexpr const char* kRooms = R"({"ok":true,"server_id":1000,"open":true,"total":3,"until_local":"15:00",
    "rooms":[{"idsala":1,"nazwa":"Sala 12","location":"Parter"},{"idsala":2,"nazwa":"Pracownia informatyczna",
    "location":"Piętro 1"},{"idsala":3,"nazwa":"Sala gimnastyczna","location":"Budynek B"}]})";
// After installation, room 2 is current and only the other two rooms are listed.
constexpr const char* kAssigned = R"({"ok":true,"server_id":1000,"open":true,"total":3,"until_local":"15:00",
    "current":{"room_id":2,"room_name":"Pracownia informatyczna","location":"Piętro 1"},
    "rooms":[{"idsala":1,"nazwa":"Sala 12","location":"Parter"},{"idsala":3,"nazwa":"Sala gimnastyczna",
    "location":"Budynek B"}]})";
// The window is closed and no rooms are offered.
constexpr const char* kClosed = R"({"ok":true,"server_id":1000,"open":false,"total":3,"rooms":[]})";

// Throws SetupError naming the state that was not reached.
void Reached(bool reached, const std::string& state) {
    if (!reached) throw SetupError("Przejście okna SAL nie osiągnęło stanu: " + state + ".");
}

}  // namespace

void WriteSalScreenshots(TScreenshotWriter& writer, const std::string& schoolName) {
    std::atomic<int> stage{0};  // 0: not installed, 1: assigned, 2: the window closed in ADM
    const sal::SalJobRunner run = [&stage](const sal::TSalSetupJobRequest& request) -> sal::TSalSetupJobResult {
        if (request.operation == "install") {
            stage = 1;
            return {"install",
                    R"({"ok":true,"server_id":1000,"room_id":2,"room_name":"Pracownia informatyczna","location":"Piętro 1"})",
                    ""};
        }
        if (request.operation == "camera") return {"camera", "", "Kamera sali nie odpowiada."};
        // Any operation other than install or camera gets the room listing for the current stage.
        return {request.operation, stage == 0 ? kRooms : stage == 1 ? kAssigned : kClosed, ""};
    };
    sal::TSetupSalWindow window(nullptr, schoolName, run);
    window.show();
    window.WaitIdle();
    // A count of three shows the listing was shown.
    Reached(window.RoomsList()->count() == 3, "lista sal");
    window.RoomsList()->setCurrentRow(1);
    writer.Shot("21-sal-rooms", &window);

    window.InstallButton()->click();
    window.WaitIdle();
    Reached(window.State().Current.starts_with("Ten komputer: Pracownia"), "sala przypisana");
    writer.Shot("22-sal-installed-assigned", &window);

    // The stage is changed before the refresh, so the refresh job answers with the closed window.
    stage = 2;
    window.RefreshButton()->click();
    window.WaitIdle();
    Reached(window.State().Status == "Okno instalowania SAL jest zamknięte. Włącz je w ADM.", "okno zamknięte");
    writer.Shot("23-sal-window-closed", &window);
    window.close();
}

}  // namespace korvane
