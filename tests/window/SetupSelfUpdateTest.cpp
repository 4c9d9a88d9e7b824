// The installer's own update check and its five outcomes.
#include "tests/window/SetupFixture.h"

#include "common/Errors.h"

namespace korvane::test {
namespace {

using SelfUpdate = SetupFixture;

// Wraps a throwing callable as an update runner; the empty return is there only for the return
// type, because raise is expected to throw first.
TSetupUpdateRunner Throwing(std::function<void()> raise) {
    return [raise](const std::string&) -> TInstallerUpdate {
        raise();
        return {};
    };
}

// Runs the automatic check, with no manual flag, once per row and checks the controls, memo,
// status and startup log each outcome leaves behind.
TEST_F(SelfUpdate, AutomaticOutcomes) {
    struct Row {
        const char* name;
        TSetupUpdateRunner runner;
        bool ready;
        bool buttonVisible;
        std::string serverContinue;
        std::string preflight;
        std::string mapStatus;
    };
    // Every failing row ends its memo with this pointer to the startup log; the current rows
    // don't.
    const std::string log = "\r\n\r\nDziennik instalatora:\r\n/logs/KorvaneSETUP-startup.log";
    // A summary from a current installer comes before the key prompt, joined by CRLF. The worker
    // and native runtime errors get the "Kontrola Windows" status, and the native one shows only
    // its own message. The update-available and plain errors share the "Nie udało się zakończyć"
    // wrapper, but only update-available shows the download button.
    const Row rows[] = {
        {"current", [](const std::string&) { return TInstallerUpdate{false, ""}; }, true, false,
         "Dalej — sprawdź komputer i sieć",
         "Wklej klucz szkoły i kliknij „Dalej”. SETUP rozpozna szkołę i dobierze właściwe programy.",
         "Instalator sprawdzony"},
        {"current with a summary", [](const std::string&) { return TInstallerUpdate{false, "SETUP 0.9.9."}; }, true,
         false, "Dalej — sprawdź komputer i sieć",
         "SETUP 0.9.9.\r\nWklej klucz szkoły i kliknij „Dalej”. SETUP rozpozna szkołę i dobierze właściwe programy.",
         "Instalator sprawdzony"},
        {"update available", Throwing([] { throw ESetupUpdateAvailable("Pobierz nowy SETUP."); }), false, true,
         "Ponów kontrolę instalatora",
         "Nie udało się zakończyć kontroli aktualizacji SETUP.\r\n\r\nPobierz nowy SETUP." + log,
         "Aktualizacja wstrzymana"},
        {"worker not started", Throwing([] { throw ESetupWorkerNotStarted("spawn failed"); }), false, false,
         "Ponów kontrolę instalatora",
         "Nie uruchomiono kontroli Windows. Kliknij „Dalej”, aby ponowić próbę." + log,
         "Kontrola Windows wymaga ponowienia"},
        {"native runtime", Throwing([] { throw ESetupNativeRuntimeError("Brak składnika."); }), false, false,
         "Ponów kontrolę instalatora", "Brak składnika." + log, "Kontrola Windows wymaga ponowienia"},
        {"plain failure", Throwing([] { throw SetupError("Brak sieci."); }), false, false,
         "Ponów kontrolę instalatora",
         "Nie udało się zakończyć kontroli aktualizacji SETUP.\r\n\r\nBrak sieci." + log, "Aktualizacja wstrzymana"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // TEST_F calls SetUp only once per test, so it is called again here to reset the fixture
        // for each row.
        SetUp();
        // Cleared after SetUp so the size check counts only what this row's check wrote.
        startupLog.clear();
        C().StartSelfUpdate(row.runner);
        EXPECT_EQ(S().FUpdateReady, row.ready);
        EXPECT_EQ(V().setupUpdateButton.visible, row.buttonVisible);
        EXPECT_EQ(V().setupUpdateButton.caption, "Pobierz aktualizację");
        EXPECT_EQ(V().serverContinue.caption, row.serverContinue);
        EXPECT_EQ(V().preflightMemo.caption, row.preflight);
        EXPECT_EQ(Memo(), row.preflight);
        EXPECT_EQ(V().mapStatus.caption, row.mapStatus);
        // A ready installer writes nothing; each failure writes exactly one
        // "self-update-unavailable" entry.
        EXPECT_EQ(startupLog.size(), row.ready ? 0u : 1u);
        if (!row.ready) {
            EXPECT_EQ(startupLog[0].first, "self-update-unavailable");
        }
        EXPECT_FALSE(S().FInspecting);
        EXPECT_TRUE(V().code.enabled);
        // None of these outcomes ends the installer, and none starts a run.
        EXPECT_EQ(prompts.terminated, 0);
        EXPECT_TRUE(runs.empty());  // a current installer leads straight to the key entry
    }
}

TEST_F(SelfUpdate, ALaunchedInstallerEndsThisOne) {
    // A result whose first field is true ends this installer once.
    C().StartSelfUpdate([](const std::string&) { return TInstallerUpdate{true, ""}; });
    EXPECT_EQ(prompts.terminated, 1);
}

// The automatic check follows the selected channel, where index 0 gives "beta"; the manual one,
// with the second argument true, used "stable" with that same selection.
TEST_F(SelfUpdate, RunsOnTheSelectedChannelAutomaticallyAndOnItsOwnManually) {
    std::vector<std::string> channels;
    auto record = [&](const std::string& channel) {
        channels.push_back(channel);
        return TInstallerUpdate{false, ""};
    };
    C().View().channel = 0;
    C().StartSelfUpdate(record);
    C().StartSelfUpdate(record, true);
    EXPECT_EQ(channels, (std::vector<std::string>{"beta", "stable"}));
}

// The manual check writes its own messages, and its failure wording differs from the automatic
// one.
TEST_F(SelfUpdate, ManualOutcomes) {
    C().StartSelfUpdate([](const std::string&) { return TInstallerUpdate{false, ""}; }, true);
    EXPECT_EQ(Memo(), "Masz aktualny SETUP. Możesz kontynuować instalację.");
    EXPECT_FALSE(V().setupUpdateButton.visible);
    EXPECT_TRUE(runs.empty());

    C().StartSelfUpdate([](const std::string&) { return TInstallerUpdate{false, "SETUP 0.9.9."}; }, true);
    EXPECT_EQ(Memo(), "SETUP 0.9.9.\r\nMożesz kontynuować instalację.");

    // After a failed manual download, the button stays visible and enabled for another try.
    C().StartSelfUpdate(Throwing([] { throw SetupError("Odmowa."); }), true);
    EXPECT_EQ(Memo(), "Nie udało się pobrać i uruchomić aktualizacji SETUP.\r\nOdmowa.\r\n\r\nDziennik instalatora:\r\n"
                      "/logs/KorvaneSETUP-startup.log");
    EXPECT_EQ(V().preflightMemo.caption, Memo());
    EXPECT_TRUE(V().setupUpdateButton.visible);
    EXPECT_TRUE(V().setupUpdateButton.enabled);
}

TEST_F(SelfUpdate, ButtonShowsProgressWhileDownloading) {
    // Holds the task back so the in-progress captions and the close refusal can be seen before it
    // runs.
    tasks.defer = true;
    C().StartSelfUpdate({}, true);
    EXPECT_EQ(V().setupUpdateButton.caption, "Pobieranie aktualizacji…");
    EXPECT_FALSE(V().setupUpdateButton.enabled);
    EXPECT_EQ(V().installButton.caption, "Czekaj, sprawdzam instalator…");
    EXPECT_EQ(V().serverContinue.caption, "Czekaj, trwa kontrola…");
    EXPECT_EQ(V().mapStatus.caption, "Aktualizacja SETUP");
    EXPECT_FALSE(V().code.enabled);
    // Closing is refused while the check is queued and allowed once the queued task has run.
    EXPECT_FALSE(C().CloseQuery());
    tasks.RunPending();
    EXPECT_TRUE(C().CloseQuery());
}

TEST_F(SelfUpdate, RefusedWhileTheTunnelIsChecked) {
    // Logs in with an inspection that reports a local server, so that a tunnel check can start.
    Login(Inspection("resume", {{"local_server", true}}));
    tasks.defer = true;
    C().StartTunnelCheck();
    ASSERT_TRUE(S().FCheckingConnection);
    int calls = 0;
    C().StartSelfUpdate([&](const std::string&) {
        ++calls;
        return TInstallerUpdate{};
    });
    // The only pending task is still the tunnel check; the update request queued nothing.
    EXPECT_EQ(tasks.pending.size(), 1u);
    tasks.RunPending();
    // The update runner was never called, and running the tunnel task cleared FCheckingConnection.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(S().FCheckingConnection);
}

}  // namespace
}  // namespace korvane::test
