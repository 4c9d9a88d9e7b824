// Applying an inspection, the teacher switch, the server panel, the tunnel
// check and the program sync.
#include "tests/window/SetupFixture.h"

namespace korvane::test {
namespace {

using LoginFlow = SetupFixture;

// Runs a fresh fixture for each row of the table, so one test covers every inspection outcome.
// Each row gives the login mode and the answer fed to Login, then the status, memo fragment,
// confirmed role and main-button caption the window must end with.
TEST_F(LoginFlow, AppliesEveryKindOfInspection) {
    struct Row {
        const char* name;
        // Either a bare error object with a code, or an answer built by Inspection for the named
        // state with the given extra fields.
        Json answer;
        // Values 0 and 1 choose the "first" or "teacher" authentication_mode in the resolution.
        // Value 2 also resolves as "first", then switches the controller to mode 2 through
        // AuthModeChange before the login.
        int authMode;  // of the login
        std::string status;
        TTextColor color;
        // Checked as a substring of the whole memo, so a row lists only the text that tells its
        // case apart.
        std::string memoHas;
        // With -1 the test requires AccessConfirmed to be false and skips the mode check. With 0
        // or more it requires a confirmed role with exactly that V().mode.
        int mode;  // role after the login (-1: not confirmed)
        std::string mainCaption;
    };
    // The two recovery rows differ only in this server count. With one server the main button
    // offers to restore it; with two it offers a fresh server install instead.
    const Json one = Json::array({Json{{"id", 41}}});
    const Json two = Json::array({Json{{"id", 41}}, Json{{"id", 42}}});
    const Row rows[] = {
        {"teacher account required", {{"ok", false}, {"code", "INSTALL_TEACHER_AUTH_REQUIRED"}}, 0,
         "Pracownia jest zainstalowana — zaloguj się jako nauczyciel", TTextColor::Normal,
         "Serwer szkoły jest już zarejestrowany.", -1, "Zaloguj się"},
        {"refused", {{"ok", false}, {"code", "INSTALL_AUTH_INVALID"}}, 0, "Nie udało się sprawdzić danych",
         TTextColor::DarkRed,
         "Nie potwierdzono adresu e-mail szkoły i PIN-u instalatora. Sprawdź oba pola i ponów logowanie.\r\n"
         "Popraw dane albo ponów próbę przyciskiem Zaloguj się. Instalacja nie została rozpoczęta.",
         -1, "Zaloguj się"},
        {"unknown code, no text", {{"ok", false}, {"code", "X"}}, 0, "Nie udało się sprawdzić danych",
         TTextColor::DarkRed, "Nie potwierdzono klucza.", -1, "Zaloguj się"},
        {"unknown state", Inspection("later"), 0, "Nie potwierdzono stanu szkoły", TTextColor::DarkRed,
         "Nie rozpoznano stanu instalacji szkoły. Ponów logowanie.", -1, "Zaloguj się"},
        {"no stable release", Inspection("first_install", {{"release", Json::object()}}), 0,
         "Nie potwierdzono wydania szkoły", TTextColor::DarkRed,
         "Nie opublikowano jeszcze stabilnego wydania KORVANE.", -1, "Zaloguj się"},
        {"no school release", Inspection("resume", {{"release", {{"version", ""}}}}), 0,
         "Nie potwierdzono wydania szkoły", TTextColor::DarkRed, "Nie zapisano jeszcze wydania tej szkoły.", -1,
         "Zaloguj się"},
        {"first installation", Inspection("first_install"), 0, "Szkoła rozpoznana", TTextColor::Green,
         "Szkoła Podstawowa nr 12\r\nRSPO: 123456\r\nKlucz, e-mail i PIN sprawdzone.\r\nSprawdź nazwę szkoły "
         "powyżej i kliknij Zainstaluj serwer szkoły.",
         0, "Zainstaluj serwer szkoły"},
        {"resume", Inspection("resume"), 0, "Szkoła rozpoznana", TTextColor::Green,
         "Wznów rozpoczętą instalację na tym samym komputerze.", 0, "Wznów instalację"},
        {"components for an administrator", Inspection("components"), 0,
         "Pracownia jest zainstalowana — zaloguj się jako nauczyciel", TTextColor::Normal,
         "Klucz szkoły pozostaje w pierwszym polu.", -1, "Zaloguj się"},
        {"teacher on a workstation", Inspection("components"), 1, "Szkoła rozpoznana", TTextColor::Green,
         "Dostęp nauczyciela sprawdzony.\r\nAktualizację szkoły uruchom w SETUP na komputerze z usługą KorvaneSRV. "
         "Tutaj instalujesz programy zgodne z wydaniem szkoły 0.9.9.\r\nPełna instalacja została zakończona.",
         1, "Zainstaluj wybrane programy"},
        {"teacher on the server with a newer release",
         Inspection("components", {{"local_server", true}, {"upgrade", {{"version", "1.0.0"}}}}), 1,
         "Szkoła rozpoznana — połączenie potwierdzone", TTextColor::Green,
         "Sprawdzono konto nauczyciela i zapisaną tożsamość tego serwera. Możesz doinstalować programy.\r\n"
         "Dostępne wydanie 1.0.0. Aktualizacja szkoły jest dobrowolna.",
         1, "Zainstaluj wybrane programy"},
        // As the engine's local inspection answers it: the key's kind rides along.
        {"teacher on the server, the local inspection",
         Inspection("components", {{"local_server", true}, {"credential_kind", "application_key"}, {"return_point", true}}),
         1, "Szkoła rozpoznana — połączenie potwierdzone", TTextColor::Green,
         "Sprawdzono konto nauczyciela i zapisaną tożsamość tego serwera. Możesz doinstalować programy.", 1,
         "Zainstaluj wybrane programy"},
        {"interrupted upgrade", Inspection("components", {{"local_server", true}, {"upgrade", {{"version", "1.0.0"}, {"pending", true}}}}),
         1, "Szkoła rozpoznana", TTextColor::Green,
         "Rozpoznano przerwaną aktualizację do 1.0.0. Ten SETUP wznowi ją z zapisanego etapu", 1,
         "Zainstaluj wybrane programy"},
        {"recovery of the only server", Inspection("recovery", {{"can_restore", true}, {"servers", one}}), 2,
         "Szkoła rozpoznana", TTextColor::Green,
         "Potwierdzono dane szkoły. Zaznacz odtworzenie utraconego serwera. Bez kopii zapasowej powstanie nowa baza.",
         0, "Odtwórz serwer szkoły"},
        {"recovery among several", Inspection("recovery", {{"can_restore", true}, {"servers", two}}), 2,
         "Szkoła rozpoznana", TTextColor::Green, "Szkoła ma kilka zarejestrowanych serwerów.", 0,
         "Zainstaluj serwer szkoły"},
        {"application key", Inspection("first", {{"credential_kind", "application_key"}, {"servers", one}}), 0,
         "Szkoła rozpoznana", TTextColor::Green,
         "Kod administratora potwierdzony; jeszcze nie został użyty.\r\nOdtworzenie wymaga świadomego zaznaczenia "
         "opcji powyżej.",
         0, "Zainstaluj serwer szkoły"},
    };
    // Each pass calls SetUp again and clears runs, so the role, memo and recorded runs from the
    // previous row cannot leak into the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        runs.clear();
        // Only authMode 1 yields "teacher"; modes 0 and 2 both give "first". It is written before
        // Resolve is called.
        resolution["authentication_mode"] = row.authMode == 1 ? "teacher" : "first";
        Resolve();
        if (row.authMode == 2) C().AuthModeChange(2);
        // The teacher row signs in with a login name, the others with an e-mail address; the
        // password is the same for all.
        Login(row.answer, row.authMode == 1 ? "anna.nowak" : "admin@szkola.pl", "haslo");
        EXPECT_EQ(V().accessStatus.caption, row.status);
        EXPECT_EQ(V().accessStatus.color, row.color);
        EXPECT_NE(Memo().find(row.memoHas), std::string::npos) << Memo();
        // Compares the confirmed state with row.mode >= 0, so a row expecting no confirmation
        // fails if the role is confirmed anyway.
        EXPECT_EQ(AccessConfirmed(S(), V()), row.mode >= 0);
        if (row.mode >= 0) {
            EXPECT_EQ(V().mode, row.mode);
        }
        EXPECT_EQ(V().installButton.caption, row.mainCaption);
        // Whatever the answer, the inspecting flag must be cleared once Login returns.
        EXPECT_FALSE(S().FInspecting);
    }
}

// A first-install answer with one active server (id 9), a release on the beta channel and the
// KorvaneONX component.
TEST_F(LoginFlow, RecordsTheReleaseAndTheSchool) {
    Login(Inspection("first_install", {{"servers", Json::array({Json{{"id", 9}, {"aktywny", 1}}})},
                                       {"release", {{"version", "0.9.9"}, {"channel", "beta"}}},
                                       {"components", Json::array({"KorvaneONX"})}}));
    // The answer names the beta channel, yet the caption reads STABLE and channel index 0 is
    // selected.
    EXPECT_EQ(V().releaseValue.caption, "0.9.9 — STABLE (pierwsza instalacja)");
    EXPECT_TRUE(V().releaseValue.visible);
    EXPECT_EQ(V().channel, 0);
    // The id of the active server entry becomes the ONYX server id, and the listed ONX component
    // allows ONYX, which adds the tablet hint as the last memo line.
    EXPECT_EQ(S().FOnyxServerId, 9);
    EXPECT_TRUE(S().FOnyxAllowed);
    EXPECT_EQ(V().memo.lines.back(), "ONX instalujesz na tabletach przyciskiem „Przygotuj tablety ONYX”.");
    EXPECT_EQ(V().preflightMemo.caption,
              "Szkoła Podstawowa nr 12 — potwierdź przygotowanie serwera na tym komputerze.");
    EXPECT_EQ(V().mapStatus.caption, "Szkoła rozpoznana");
    EXPECT_EQ(V().mapDetail.caption, "Szkoła Podstawowa nr 12");
}

// An administrator login answered with INSTALL_TEACHER_AUTH_REQUIRED must switch to teacher mode.
// The switch reads the developer login exactly once, empties the login and secret, relabels both
// fields for a teacher and keeps the resolved key.
TEST_F(LoginFlow, TeacherSwitchResetsOnceAndSetsTheTeacherMode) {
    Resolve();
    C().LoginChange("admin@szkola.pl");
    C().SecretChange(SecretText::Copy("1234"));
    // Zeroed just before the click, so the count checked below covers only this switch.
    developerLoginReads = 0;
    inspection = {{"ok", false}, {"code", "INSTALL_TEACHER_AUTH_REQUIRED"}};
    C().InstallButtonClick();
    EXPECT_EQ(V().authMode, 1);
    EXPECT_EQ(developerLoginReads, 1);
    EXPECT_EQ(V().authLogin.caption, "");
    EXPECT_TRUE(V().secret.Empty());
    EXPECT_EQ(V().authLoginLabel.caption, "Login nauczyciela");
    EXPECT_EQ(V().authSecretLabel.caption, "Hasło nauczyciela");
    EXPECT_EQ(S().FResolvedCode, kKey25);  // the key stays resolved
    // Only the inspected code is emptied, while FResolvedCode above still holds kKey25.
    EXPECT_TRUE(S().FInspectedCode.empty());
}

// Walks three stages of the server panel. Continue before the role is confirmed only asks for the
// confirmation and moves focus to it. After confirming, a failing computer check keeps the choice
// visible with a retry caption and the check's message as the memo. A passing check hides the
// choice and focuses the install button.
TEST_F(LoginFlow, ServerPanelChecksTheComputerOnlyAfterTheRoleIsConfirmed) {
    Login(Inspection("first_install"));
    ASSERT_TRUE(ServerPanelUp(S(), V()));
    C().StartSelfUpdate();
    C().ServerContinueClick();
    EXPECT_EQ(V().preflightMemo.caption,
              "Najpierw potwierdź, że ten komputer ma pełnić rolę głównego serwera KORVANE.");
    EXPECT_EQ(V().focus, TFocusTarget::ServerConfirm);

    // The fixture's computer check result: a pass flag and the message that becomes the whole
    // memo.
    computer = {false, "Brak połączenia HTTPS z platformą: odmowa."};
    C().ServerConfirmClick(true);
    C().ServerContinueClick();
    EXPECT_EQ(V().serverContinue.caption, "Ponów kontrolę komputera i sieci");
    EXPECT_EQ(V().mapStatus.caption, "Komputer wymaga uwagi");
    EXPECT_EQ(Memo(), "Brak połączenia HTTPS z platformą: odmowa.");
    EXPECT_TRUE(V().serverChoice.visible);

    // Only the check result changes; Continue is clicked again without confirming anew, so the
    // earlier confirmation still counts.
    computer = {true, "Windows 64-bit: potwierdzony."};
    C().ServerContinueClick();
    EXPECT_FALSE(V().serverChoice.visible);
    EXPECT_TRUE(V().installButton.visible);
    EXPECT_EQ(V().mapStatus.caption, "Komputer sprawdzony");
    EXPECT_EQ(V().focus, TFocusTarget::InstallButton);
}

// With no login at all, the preflight only asks the user to log in and check the school first.
TEST_F(LoginFlow, ServerPanelRefusedBeforeLogin) {
    C().StartServerPreflight();
    EXPECT_EQ(V().preflightMemo.caption, "Najpierw zaloguj się i sprawdź szkołę.");
}

// The login of an installed school server starts the tunnel check by itself.
TEST_F(LoginFlow, ServerLoginStartsTheTunnelCheckAndAFailureRearmsTheTimer) {
    // The tunnel is set to fail before the login, so the check started by the login itself meets
    // the failure.
    tunnel = {false, "Nie potwierdzono połączenia z VPS przez WireGuard."};
    Login(Inspection("resume", {{"local_server", true}}));
    ASSERT_TRUE(S().FCoreInstalled);
    EXPECT_EQ(V().accessStatus.caption, "Połączenie z KORVANE wymaga uwagi");
    EXPECT_EQ(V().accessStatus.color, TTextColor::DarkRed);
    // The failure line is put first in the memo and the retry timer is armed; its text names a
    // 15-second wait.
    EXPECT_EQ(V().memo.lines.front(), "BŁĄD POŁĄCZENIA — SETUP ponowi kontrolę automatycznie za 15 sekund.");
    EXPECT_TRUE(V().connectionRetry);

    // Deferring tasks keeps the check queued, so the in-between state can be seen: timer off,
    // FCheckingConnection on, progress line last.
    tasks.defer = true;
    C().ConnectionRetryTimer();
    EXPECT_FALSE(V().connectionRetry);  // resting while the check runs
    EXPECT_TRUE(S().FCheckingConnection);
    EXPECT_EQ(V().memo.lines.back(), "Sprawdzanie połączenia przez tunel…");
    // Only the deferred run sees the passing tunnel. After it runs, the timer stays off, the
    // status confirms the connection and the memo starts again with the school name.
    tunnel = {true, "Połączenie z prywatnym VPS: dostępne."};
    tasks.RunPending();
    EXPECT_FALSE(V().connectionRetry);
    EXPECT_EQ(V().accessStatus.caption, "Szkoła rozpoznana — połączenie potwierdzone");
    EXPECT_EQ(V().memo.lines.back(), "Połączenie z KORVANE przez tunel: dostępne.");
    EXPECT_EQ(V().memo.lines.front(), "Szkoła Podstawowa nr 12");
}

// The sync runs with the progress display, which disables the school
// buttons; its end gives them back, so the upgrade offered to a teacher on
// the school's server can be started and the installer can be updated.
TEST_F(LoginFlow, ButtonsDisabledByTheSyncAreEnabledAgain) {
    // Covers both a teacher on the school server and a station; each pass resets through SetUp and
    // clears runs.
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "teacher on the school server" : "station");
        SetUp();
        runs.clear();
        Json extra = {{"upgrade", {{"version", "1.0.0"}}}};
        if (server) extra["local_server"] = true;
        TeacherLogin(extra);
        // The teacher login itself starts exactly one run, the program sync.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].components, "@sync-programs");
        // After the sync both buttons are enabled again, while the upgrade button is shown only on
        // the server.
        EXPECT_TRUE(V().setupUpdateButton.enabled);
        EXPECT_TRUE(V().upgradeButton.enabled);
        EXPECT_EQ(V().upgradeButton.visible, server);
        if (server) {
            C().UpgradeButtonClick();
            // Either a recorded upgrade request or an "@upgrade" run satisfies the test.
            EXPECT_TRUE(S().FUpgradeRequested || runs.back().components == "@upgrade");
        }
    }
}

TEST_F(LoginFlow, StationLoginStartsTheProgramSync) {
    // The fake runner checks that the sync asks for "@sync-programs" on the stable channel. It
    // answers with one installed and two deferred components.
    run = [](const TRunCall& call, const InstallationCallbacks&) {
        EXPECT_EQ(call.components, "@sync-programs");
        EXPECT_EQ(call.channel, "stable");
        return WriteJson({{"ok", true},
                          {"result",
                           {{"version", "0.9.9"},
                            {"installed_components", Json::array({"KorvaneTCR"})},
                            {"deferred_components", Json::array({"KorvaneBRD", "KorvaneTMS"})}}}});
    };
    TeacherLogin();
    ASSERT_EQ(runs.size(), 1u);
    // rfind at position 0 checks that the summary begins with the school name.
    EXPECT_EQ(S().FConnectionSummary.rfind("Szkoła Podstawowa nr 12", 0), 0u);
    const auto& lines = V().memo.lines;
    ASSERT_GE(lines.size(), 3u);
    // The last three memo lines report the connection confirmed at login, the components updated
    // to 0.9.9, and the deferred components with the retry notice.
    EXPECT_EQ(lines[lines.size() - 3], "Połączenie z centralą KORVANE i serwerem szkoły: potwierdzone podczas logowania.");
    EXPECT_EQ(lines[lines.size() - 2], "Automatycznie zaktualizowano do 0.9.9: KORVANE TCR.");
    EXPECT_EQ(lines.back(),
              "Po zamknięciu KORVANE BRD, KORVANE TMS SETUP automatycznie ponowi aktualizację. Zapisz swoją pracę i "
              "pozostaw SETUP otwarty.");
    // Deferred components arm the sync retry timer; firing it below starts a second sync run.
    EXPECT_TRUE(V().programSyncRetry);
    EXPECT_EQ(V().accessStatus.caption, "Szkoła rozpoznana");
    EXPECT_FALSE(V().progressCaption.visible);

    C().ProgramSyncRetryTimer();
    EXPECT_EQ(runs.size(), 2u);
}

// On the server, the teacher login runs one sync and then confirms the connection in the status. A
// later sync from the retry timer leaves the plain status, so the tunnel is not checked again.
TEST_F(LoginFlow, TeacherLoginOnTheServerChecksTheTunnelAfterTheSync) {
    TeacherLogin({{"local_server", true}});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(V().accessStatus.caption, "Szkoła rozpoznana — połączenie potwierdzone");
    C().ProgramSyncRetryTimer();  // a later sync does not check again
    EXPECT_EQ(V().accessStatus.caption, "Szkoła rozpoznana");
}

// On its own server the teacher's window offers the server's buttons, with
// the inspection as the engine answers it (the key's kind included).
TEST_F(LoginFlow, TheLocalInspectionOffersTheServersUpgradeAndRestore) {
    // Same shape as the local-inspection row of the first table, plus an upgrade offer.
    TeacherLogin({{"local_server", true},
                  {"credential_kind", "application_key"},
                  {"return_point", true},
                  {"upgrade", {{"version", "1.0.0"}}}});
    // With local_server the core counts as installed; the upgrade offer shows the upgrade button,
    // and return_point shows the return button.
    EXPECT_TRUE(S().FCoreInstalled);
    EXPECT_TRUE(V().upgradeButton.visible);
    EXPECT_TRUE(V().returnButton.visible);
}

// A pending upgrade holds back the sync: no run is recorded and the last memo line points to
// resuming the upgrade.
TEST_F(LoginFlow, SyncWaitsWhileAnUpgradeIsPending) {
    TeacherLogin({{"local_server", true}, {"upgrade", {{"version", "1.0.0"}, {"pending", true}}}});
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(V().memo.lines.back(),
              "Aktualizacja została rozpoczęta. Wybierz Wznów aktualizację; zachowano jej kopię i stan.");
}

}  // namespace
}  // namespace korvane::test
