// The station setup window as widgets (offscreen), with jobs answered by the
// test: what the state says is what the widgets show, and the window cannot
// close while a job runs.
#include "sal/qt/uSetupSalWindow.h"
#include "tests/window/WidgetApp.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace korvane::sal {
namespace {

// Two rooms with a closing time of 15:00; the test expects two rows in the list, and its last
// status check repeats that 15:00.
const char* kRooms = R"({"ok":true,"server_id":1000,"open":true,"total":2,"until_local":"15:00",
    "rooms":[{"idsala":1,"nazwa":"Sala 12","location":"Parter"},{"idsala":2,"nazwa":"Pracownia","location":"Piętro 1"}]})";

TEST(SetupSalWindow, WidgetsFollowTheJobs) {
    EnsureWidgetApplication();
    std::vector<std::string> asked;
    std::mutex mutex;
    std::condition_variable released;
    bool hold = false;
    // The runner records each operation under the mutex, then blocks while hold is true, so the
    // test can keep a job running for as long as it needs. An "install" request gets its own
    // reply; every other operation gets the room list.
    const SalJobRunner run = [&](const TSalSetupJobRequest& request) -> TSalSetupJobResult {
        std::unique_lock lock(mutex);
        asked.push_back(request.operation);
        // The wait uses the same mutex that guards asked and hold, so a change to hold made under
        // that lock and followed by a notify is always seen by the predicate.
        released.wait(lock, [&] { return !hold; });
        if (request.operation == "install") {
            return {"install", R"({"ok":true,"server_id":1000,"room_id":2,"room_name":"Pracownia","location":"Piętro 1"})", ""};
        }
        return {request.operation, kRooms, ""};
    };
    TSetupSalWindow window(nullptr, "Szkoła Podstawowa nr 7", run);
    EXPECT_EQ(window.windowTitle().toStdString(), "KORVANE SETUP - Instalowanie SAL");
    EXPECT_FALSE(window.InstallButton()->isEnabled());
    window.show();
    // By the time WaitIdle returns after show, exactly one "rooms" job has run and its two rooms
    // fill the list.
    window.WaitIdle();
    EXPECT_EQ(asked, std::vector<std::string>{"rooms"});
    EXPECT_EQ(window.RoomsList()->count(), 2);
    EXPECT_TRUE(window.InstallButton()->isEnabled());
    EXPECT_FALSE(window.ChangeButton()->isEnabled());

    // No room chosen: only the hint.
    window.InstallButton()->click();
    // With no row chosen, install only sets the hint and starts no job, so asked still holds one
    // entry.
    EXPECT_EQ(window.State().Status, "Wybierz salę z listy.");
    EXPECT_EQ(asked.size(), 1u);

    // A held job keeps the window open and every button off.
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    // Hold is set, so this refresh stays blocked inside the runner and the checks below see the
    // window in the middle of a job.
    window.RefreshButton()->click();
    EXPECT_FALSE(window.RefreshButton()->isEnabled());
    EXPECT_FALSE(window.RoomsList()->isEnabled());
    // The close event is sent directly; while a job runs, it must come back unaccepted and the
    // window must stay visible.
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_TRUE(window.isVisible());
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    // Hold is cleared under the lock before notify_all, so the woken wait sees false and the
    // refresh finishes.
    released.notify_all();
    window.WaitIdle();
    EXPECT_TRUE(window.RefreshButton()->isEnabled());

    // Row 1 is the second room, idsala 2, which the running install job must carry as its room.
    window.RoomsList()->setCurrentRow(1);
    window.InstallButton()->click();
    EXPECT_EQ(window.State().Job()->room, 2);
    window.WaitIdle();
    // The four entries are the first load, the refresh, the install, and one more room load that
    // follows the install.
    EXPECT_EQ(asked, (std::vector<std::string>{"rooms", "rooms", "install", "rooms"}));
    EXPECT_EQ(window.State().Status, "Okno instalacji do 15:00. Wybierz salę.");
    window.close();
}

}  // namespace
}  // namespace korvane::sal
