// Live progress, the elapsed time, results, every retry state, launching and
// the worker's questions.
#include "common/Errors.h"
#include "tests/window/SetupFixture.h"

#include <cstdlib>
#include <fstream>

namespace korvane::test {
namespace {

using Progress = SetupFixture;

// Builds the snapshot text from a stage, its status and the steps object, in the same shape the
// setup map tests feed to ApplySnapshot.
std::string Snapshot(const std::string& stage, const std::string& status, const Json& steps) {
    return WriteJson({{"stage", stage}, {"status", status}, {"steps", steps}});
}

// 3725 seconds is 62 minutes 5 seconds, and it shows as 62:05 rather than being rolled into hours.
// While the installation runs, the timer stays on, the install button is hidden, the close button
// is disabled and CloseQuery refuses to close.
TEST_F(Progress, ElapsedTimeDoesNotWrapTheMinutes) {
    C().BeginInstallationProgress();
    clock.Advance(std::chrono::seconds(3725));
    C().ProgressTimerTimer();
    EXPECT_EQ(V().progressCaption.caption, "Uruchamianie instalacji\r\nTrwa instalacja • czas: 62:05");
    EXPECT_TRUE(V().progressTimer);
    EXPECT_TRUE(V().progressCaption.visible);
    EXPECT_FALSE(V().installButton.visible);
    EXPECT_FALSE(V().closeButton.enabled);
    EXPECT_FALSE(C().CloseQuery());
}

// The first snapshot lists four steps but adds only two lines: the finished manifest step and the
// started download. The cleanup step and the waiting step get no line. Text already in the memo
// stays first.
TEST_F(Progress, StepsAppearOnceAndMoveInPlace) {
    C().BeginInstallationProgress();
    C().View().memo.SetText("Instalacja KORVANE.");
    C().ApplyLiveProgress(Snapshot("download-KorvaneSRV", "START",
                                   {{"manifest", "OK"}, {"download-KorvaneSRV", "START"}, {"cleanup-old", "OK"},
                                    {"vps-redeem", "WAITING"}}));
    EXPECT_EQ(V().memo.lines, (std::vector<std::string>{"Instalacja KORVANE.", "OK — Sprawdzanie wydania KORVANE",
                                                         "W toku — Pobieranie KORVANE SRV"}));
    EXPECT_EQ(V().accessStatus.caption, "Pobieranie KORVANE SRV");
    EXPECT_EQ(V().mapStatus.caption, "Przygotowanie programów");

    // The same statuses add nothing; START -> OK replaces its line.
    C().ApplyLiveProgress(Snapshot("download-KorvaneSRV", "OK", {{"manifest", "OK"}, {"download-KorvaneSRV", "OK"}}));
    // Still three lines: the download's line changed in place, and the status caption gains the
    // done suffix.
    EXPECT_EQ(V().memo.lines.size(), 3u);
    EXPECT_EQ(V().memo.lines[2], "OK — Pobieranie KORVANE SRV");
    EXPECT_EQ(V().accessStatus.caption, "Pobieranie KORVANE SRV — wykonano");

    // A line edited away is not replaced: the step gets a new line.
    C().View().memo.lines[2] = "inny tekst";
    // ERROR stops the elapsed timer, sets the progress error, turns the status caption red and
    // tells the person to wait for the cleanup. The map title switches to the fail title.
    C().ApplyLiveProgress(Snapshot("download-KorvaneSRV", "ERROR", {{"download-KorvaneSRV", "ERROR"}}));
    EXPECT_EQ(V().memo.lines.size(), 4u);
    EXPECT_EQ(V().memo.lines[3], "BŁĄD — Pobieranie KORVANE SRV");
    EXPECT_EQ(V().accessStatus.caption, "Instalacja zatrzymana — Pobieranie KORVANE SRV");
    EXPECT_EQ(V().accessStatus.color, TTextColor::DarkRed);
    EXPECT_EQ(V().progressCaption.caption,
              "Instalacja zatrzymana — Pobieranie KORVANE SRV\r\nCzekaj na zakończenie porządkowania.");
    EXPECT_FALSE(V().progressTimer);
    EXPECT_TRUE(V().progressError);
    EXPECT_EQ(V().mapStatus.caption, "Instalacja wymaga uwagi");
}

// The form moves the memo's caret only on a request; a snapshot that adds
// no line must not ask for one, or the person's selection is lost.
TEST_F(Progress, OnlyNewLinesMoveTheCaret) {
    C().BeginInstallationProgress();
    C().ApplyLiveProgress(Snapshot("manifest", "START", {{"manifest", "START"}}));
    // caretMoves counts caret requests. Each later check compares against the count taken after
    // the first line to see whether that update asked for a move.
    const unsigned afterFirst = V().memo.caretMoves;
    EXPECT_EQ(V().memo.caret, TCaret::End);

    C().ApplyLiveProgress(Snapshot("manifest", "START", {{"manifest", "START"}, {"vps-redeem", "WAITING"}}));
    EXPECT_EQ(V().memo.caretMoves, afterFirst) << "nothing shown changed";
    C().ApplyLiveProgress(Snapshot("manifest", "OK", {{"manifest", "OK"}}));
    EXPECT_EQ(V().memo.caretMoves, afterFirst) << "a line replaced in place";
    C().ProgressTimerTimer();
    EXPECT_EQ(V().memo.caretMoves, afterFirst) << "the elapsed time";

    // A new step adds a line, so a caret request follows and the caret is sent to the end again.
    C().ApplyLiveProgress(Snapshot("download-KorvaneSRV", "START", {{"manifest", "OK"}, {"download-KorvaneSRV", "START"}}));
    EXPECT_NE(V().memo.caretMoves, afterFirst);
    EXPECT_EQ(V().memo.caret, TCaret::End);
}

// The inputs are text that is not JSON, an object without status or steps, a JSON array, and a
// valid snapshot pushed past the size limit by 32768 blanks. Each must leave the memo and the
// starting status caption as they were.
TEST_F(Progress, MalformedSnapshotsChangeNothing) {
    C().BeginInstallationProgress();
    const std::string before = Memo();
    for (const std::string& snapshot : {std::string("nie json"), std::string(R"({"stage":"x"})"),
                                       std::string(R"(["stage","status"])"),
                                       Snapshot("manifest", "START", {{"manifest", "START"}}) + std::string(32768, ' ')}) {
        C().ApplyLiveProgress(snapshot);
        EXPECT_EQ(Memo(), before);
        EXPECT_EQ(V().accessStatus.caption, "Trwa instalacja");
    }
}

// With the left column hidden, the map's title is shown in the notice instead.
TEST_F(Progress, NarrowWindowShowsTheMapTitleAsNotice) {
    C().View().leftColumnShown = false;
    C().BeginInstallationProgress();
    C().ApplyLiveProgress(Snapshot("database", "START", {{"database", "START"}}));
    EXPECT_EQ(V().notice.caption, "Przygotowanie bazy szkolnej");
}

// Each row pairs one failure answer with its expected memo line and button. A null answer sends
// the no-answer path through a null pointer. upgrade drops the third memo line, and a positive
// replaceId must tick the recover box and be stored.
struct RetryRow {
    const char* name;
    Json answer;  // null: no answer
    bool upgrade;
    std::int64_t replaceId;
    std::string line;
    std::string button;
};

TEST_F(Progress, EveryRetryStateHasItsLineAndButton) {
    const RetryRow rows[] = {
        {"restore pending", {{"ok", false}, {"error", "E"}, {"retry_state", "restore_pending"}}, false, 0,
         "Zachowano punkt powrotu i stan operacji. Kliknij „Wznów przywracanie”.", "Wznów przywracanie"},
        {"upgrade not started", {{"ok", false}, {"error", "E"}, {"retry_state", "not_started"}}, true, 0,
         "Aktualizacja szkoły nie została rozpoczęta. Ponów ją przyciskiem „Aktualizuj szkołę”.",
         "Zainstaluj wybrane programy"},
        {"upgrade pending", {{"ok", false}, {"error", "E"}, {"retry_state", "upgrade_pending"}}, true, 0,
         "Zachowano stan aktualizacji. Użyj przycisku „Wznów aktualizację”.", "Zainstaluj wybrane programy"},
        {"upgrade unknown", {{"ok", false}, {"error", "E"}}, true, 0,
         "Nie potwierdzono końcowego wyniku aktualizacji. Sprawdź stan, logując się ponownie tym samym kluczem i "
         "kontem.",
         "Zainstaluj wybrane programy"},
        {"files in use", {{"ok", false}, {"error", "E"}, {"retry_state", "files_in_use"}}, false, 0,
         "Zachowano dane szkoły. Po zwolnieniu blokady można bezpiecznie ponowić instalację.", "Ponów instalację"},
        {"not submitted", {{"ok", false}, {"error", "E"}, {"retry_state", "not_submitted"}}, false, 41,
         "W tej próbie nie wysłano klucza do rozpoczęcia instalacji. Klucz pozostał w polu.", "Ponów instalację"},
        {"not started", {{"ok", false}, {"error", "E"}, {"retry_state", "not_started"}}, false, 0,
         "W tej próbie nie wysłano klucza do rozpoczęcia instalacji. Klucz pozostał w polu.", "Ponów instalację"},
        {"accepted", {{"ok", false}, {"error", "E"}, {"retry_state", "accepted"}}, false, 0,
         "Serwer centralny przyjął rozpoczęcie instalacji. Zapisano dane do jej wznowienia.", "Wznów instalację"},
        {"confirmation pending", {{"ok", false}, {"error", "E"}, {"retry_state", "confirmation_pending"}}, false, 0,
         "Nie otrzymano stanu ostatniego etapu. Przy ponowieniu instalator sprawdzi zapisane dane i stan na serwerze "
         "centralnym.",
         "Ponów instalację"},
        {"no answer", nullptr, false, 0,
         "Brakuje potwierdzenia rozpoczęcia instalacji. Zapisano próbę; przy wznowieniu instalator automatycznie "
         "sprawdzi jej stan.",
         "Wznów instalację"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp is run again before each row so that state from earlier rows does not carry over.
        SetUp();
        C().BeginInstallationProgress();
        // For a null answer a default InstallAnswer is still built, but the call receives nullptr,
        // so the no-answer path runs.
        const InstallAnswer answer = row.answer.is_null() ? InstallAnswer{} : ParseInstallAnswer(WriteJson(row.answer));
        C().ApplyInstallationFailure(row.answer.is_null() ? nullptr : &answer, kKey25, row.upgrade, row.replaceId);
        const auto& lines = V().memo.lines;
        // The memo opens with the answer's error text, or with a fixed line when there is no
        // answer.
        EXPECT_EQ(lines[0], row.answer.is_null() ? "Nie otrzymano wyniku instalacji." : "E");
        EXPECT_EQ(lines[1], row.line);
        // Upgrades stop at two lines. Installs add a third line telling the person to keep the
        // key, and that line names the retry button.
        if (row.upgrade) {
            EXPECT_EQ(lines.size(), 2u);
        } else {
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[2], "Nie kasuj ani nie wklejaj klucza ponownie. Po usunięciu przyczyny błędu kliknij „" +
                                    row.button + "”.");
        }
        EXPECT_EQ(S().FInstallAction, row.button);
        EXPECT_EQ(V().accessStatus.caption, "Instalacja wymaga uwagi");
        EXPECT_EQ(V().memo.color, TTextColor::DarkRed);
        // The key is put back into the code field and stored as the inspected code, so a retry
        // starts from the same key.
        EXPECT_EQ(V().code.caption, kKey25);
        EXPECT_EQ(S().FInspectedCode, kKey25);
        // Only the restore-pending row sets FRestorePending.
        EXPECT_EQ(S().FRestorePending, std::string(row.name) == "restore pending");
        EXPECT_EQ(V().recoverChecked, row.replaceId > 0);
        EXPECT_EQ(S().FReplaceServer, row.replaceId);
        EXPECT_FALSE(S().FInstallationRunning);
        EXPECT_TRUE(V().installButton.visible);
        EXPECT_EQ(V().mapStatus.caption, "Instalacja wymaga uwagi");
    }
}

class ServerResult : public SetupFixture {
protected:
    // Runs the whole first-install server path for a key. The run stub sends one started runtime
    // snapshot and then returns success. Its checks pass the server, database and vps, but carry
    // only a lan_detail and no lan verdict.
    void InstallServer(const std::string& key) {
        resolution = {{"ok", true}, {"authentication_mode", "first"}, {"installation_mode", "first_install"}};
        Resolve(key);
        Login(Inspection("first_install"));
        C().StartSelfUpdate();
        C().ServerConfirmClick(true);
        C().ServerContinueClick();
        run = [](const TRunCall& call, const InstallationCallbacks& callbacks) {
            // A server installation asks for no programs, so the component list is empty.
            EXPECT_EQ(call.components, "");
            callbacks.progress(Snapshot("runtime-KorvaneSRV", "START", {{"runtime-KorvaneSRV", "START"}}));
            return WriteJson({{"ok", true},
                              {"result",
                               {{"message", "Serwer zainstalowany."},
                                {"root", "/opt/KORVANE"},
                                {"checks", {{"server", "PASS"}, {"database", "PASS"}, {"vps", "PASS"}, {"lan_detail", "LAN: 192.168.1.20"}}}}}});
        };
        C().InstallButtonClick();
    }
};

TEST_F(ServerResult, FortyCharacterKeyKeepsTheServerRole) {
    // A 40-character key keeps the server mode (0) and switches the login to teacher (1). The memo
    // must start with the message, the three passed checks, LAN access marked unconfirmed because
    // no lan verdict came, the lan_detail line and the data note.
    InstallServer(kKey40);
    EXPECT_EQ(V().mode, 0);
    EXPECT_EQ(V().authMode, 1);  // switched to teacher login
    const std::string memo = Memo();
    // rfind with position 0 can only match at the start, so comparing the result with 0 checks a
    // prefix.
    EXPECT_EQ(memo.rfind("Serwer zainstalowany.\r\nSerwer KORVANE: GOTOWY\r\nBaza szkolna: GOTOWA\r\n"
                         "Połączenie z VPS: GOTOWE\r\nDostęp z sieci szkoły: NIEPOTWIERDZONY — sprawdź wynik kontroli\r\n"
                         "LAN: 192.168.1.20\r\nTen komputer przechowuje szkolne dane",
                         0),
              0u)
        << memo;
    EXPECT_NE(memo.find("Katalog: /opt/KORVANE"), std::string::npos);
    EXPECT_NE(memo.find("Nauczycieli dodaje upoważniona osoba ze szkoły w panelu szkoły platformy KORVANE "
                        "(https://platforma.korvane.pl) po zakończeniu instalacji."),
              std::string::npos);
    EXPECT_NE(memo.find("\r\n\r\nSerwer szkoły jest już zarejestrowany. Wpisz własny login"), std::string::npos);
    // After the run finishes, inspection is over and closing is allowed again.
    EXPECT_FALSE(S().FInspecting);
    EXPECT_TRUE(C().CloseQuery());
}

// The switch to teacher login withdraws the login only: the person still
// sees the finished server on the map and the school's release.
TEST_F(ServerResult, TeacherLoginAfterTheServerKeepsTheMapAndTheRelease) {
    // The passed checks verify the server and database nodes and set the all-prepared title, while
    // the inspected key and the install action are cleared.
    InstallServer(kKey40);
    ASSERT_EQ(V().authMode, 1);
    EXPECT_EQ(V().accessStatus.caption, "Pracownia jest zainstalowana — zaloguj się jako nauczyciel");
    EXPECT_EQ(S().FReleaseVersion, "0.9.9");
    EXPECT_EQ(V().releaseValue.caption, "0.9.9 — STABLE (pierwsza instalacja)");
    EXPECT_TRUE(V().releaseValue.visible);
    EXPECT_EQ(V().mapStatus.caption, "Serwer i baza przygotowane");
    EXPECT_EQ(S().FMap.State(TSetupNode::snServer), TSetupNodeState::nsVerified);
    EXPECT_EQ(S().FMap.State(TSetupNode::snDatabase), TSetupNodeState::nsVerified);
    EXPECT_TRUE(S().FCoreInstalled);
    EXPECT_TRUE(S().FInspectedCode.empty());
    EXPECT_TRUE(S().FInstallAction.empty());
}

TEST_F(ServerResult, TwentyFiveCharacterKeySwitchesToStationWithTheKeyKept) {
    // A 25-character key moves to the station mode (1) and keeps the key in the code field.
    InstallServer(kKey25);
    EXPECT_EQ(V().mode, 1);
    EXPECT_EQ(V().code.caption, kKey25);
    EXPECT_EQ(V().authMode, 1);
}

class StationResult : public SetupFixture {
protected:
    // Each test starts logged in as a teacher, and the runs list is cleared after that login.
    void SetUp() override {
        SetupFixture::SetUp();
        TeacherLogin();
        runs.clear();
    }
    // Builds a success answer with installed_components. Extra fields are merged into result and
    // overwrite any field of the same name.
    Json Answer(Json installed, Json extra = Json::object()) {
        Json result = {{"message", "Gotowe."}, {"root", "/opt/KORVANE"}, {"installed_components", installed}};
        for (auto& [name, value] : extra.items()) result[name] = value;
        return {{"ok", true}, {"result", result}};
    }
};

TEST_F(StationResult, ReportsTheProgramsAndOffersTheLaunch) {
    // Two programs are installed and both are reported as retained. The memo must list them, the
    // shortcut hint, each executable path under root, the answer's message, the retained note for
    // the ticked program and, last, the tablet update check.
    run = [this](const TRunCall&, const InstallationCallbacks&) {
        return WriteJson(Answer(Json::array({"KorvaneTCR", "KorvaneBRD"}),
                                {{"retained_components", Json::array({"KorvaneTCR", "KorvaneBRD"})}}));
    };
    Tick({"KorvaneBRD"});
    C().InstallButtonClick();
    const auto& lines = V().memo.lines;
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Zainstalowano: KORVANE TCR, KORVANE BRD.");
    EXPECT_EQ(lines[1], "Skróty są na pulpicie i w menu Start → KORVANE. Wskaż program na liście i kliknij „Uruchom” "
                        "lub zakończ instalator.");
    EXPECT_EQ(lines[2], "KORVANE TCR: /opt/KORVANE/KorvaneTCR/KorvaneTCR.exe");
    EXPECT_EQ(lines[3], "KORVANE BRD: /opt/KORVANE/KorvaneBRD/KorvaneBRD.exe");
    EXPECT_EQ(lines[4], "Gotowe.");
    EXPECT_EQ(lines[lines.size() - 2], "KORVANE BRD: zgodna wersja jest już zainstalowana — bez ponownej instalacji.");
    // A finished installation asks the school server about tablet updates.
    EXPECT_EQ(lines.back(), "ONYX: sprawdzanie dostępnej aktualizacji…");
    // Exactly one check run follows the finished installation, asking only for the check action.
    ASSERT_EQ(onyxRuns.size(), 1u);
    EXPECT_EQ(*TryParseJson(onyxRuns[0].auth), (Json{{"action", "check"}}));
    EXPECT_EQ(V().accessStatus.caption, "Zainstalowano: KORVANE TCR, KORVANE BRD.");
    EXPECT_EQ(V().progressCaption.caption, "Zainstalowano: KORVANE TCR, KORVANE BRD.\r\nInstalacja zakończona.");
    EXPECT_TRUE(V().launchButton.visible);
    EXPECT_EQ(V().launchButton.caption, "Uruchom KORVANE TCR");
    EXPECT_EQ(V().heading.caption, "Instalacja zakończona");
    EXPECT_EQ(S().FMap.State(TSetupNode::snPrograms), TSetupNodeState::nsInstalled);

    // Launch runs the executable of the program named on the button, which is the first installed
    // one.
    C().LaunchButtonClick();
    EXPECT_EQ(launched, (std::vector<std::string>{"/opt/KORVANE/KorvaneTCR/KorvaneTCR.exe"}));

    // Choosing another program shows its own target; a new tick resets the finish.
    const auto& items = V().programList.items;
    // Selecting the second program's row by its id makes it the launch target.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].id == "KorvaneBRD") C().ProgramsClick(static_cast<int>(i));
    }
    EXPECT_EQ(V().launchButton.caption, "Uruchom KORVANE BRD");
    // Ticking another program hides the launch button and brings the install button back.
    Tick({"KorvaneTMS"});
    EXPECT_FALSE(V().launchButton.visible);
    EXPECT_TRUE(V().installButton.visible);
}

TEST_F(StationResult, SalStationSetupNamesTheComputer) {
    // With sal_station_setup set, the launch button configures the station: it runs the program's
    // executable with -configure-station instead of starting it plainly.
    run = [this](const TRunCall&, const InstallationCallbacks&) {
        return WriteJson(Answer(Json::array({"KorvaneSAL"}), {{"sal_station_setup", true}}));
    };
    Tick({"KorvaneSAL"});
    C().InstallButtonClick();
    EXPECT_EQ(V().launchButton.caption, "Nazwa komputera SAL");
    EXPECT_NE(Memo().find("SAL działa na tym komputerze dla wszystkich użytkowników Windows."), std::string::npos);
    C().LaunchButtonClick();
    EXPECT_EQ(launched.back(), "/opt/KORVANE/KorvaneSAL/KorvaneSAL.exe -configure-station");
}

TEST_F(StationResult, AProgramListedTwiceIsAFailure) {
    // A program listed twice in installed_components makes the whole answer count as missing: the
    // no-result line, the attention status and no launch button.
    run = [this](const TRunCall&, const InstallationCallbacks&) {
        return WriteJson(Answer(Json::array({"KorvaneBRD", "KorvaneBRD"})));
    };
    Tick({"KorvaneBRD"});
    C().InstallButtonClick();
    EXPECT_EQ(V().memo.lines[0], "Nie otrzymano wyniku instalacji.");
    EXPECT_EQ(V().accessStatus.caption, "Instalacja wymaga uwagi");
    EXPECT_FALSE(V().launchButton.visible);
}

TEST_F(StationResult, ComponentsOnlyAnswerKeepsTheKeyForPrograms) {
    // A components_only answer shows a green status and offers to install the chosen programs.
    // authMode stays 1 because the fixture already logged in as a teacher.
    run = [this](const TRunCall&, const InstallationCallbacks&) {
        return WriteJson({{"ok", true}, {"result", {{"components_only", true}, {"message", "Serwer już jest."}}}});
    };
    Tick({"KorvaneBRD"});
    C().InstallButtonClick();
    EXPECT_EQ(V().accessStatus.caption, "Serwer jest już zainstalowany — wybierz programy");
    EXPECT_EQ(V().accessStatus.color, TTextColor::Green);
    EXPECT_EQ(S().FInstallAction, "Zainstaluj wybrane programy");
    EXPECT_EQ(V().authMode, 1);  // already teacher: no switch
}

TEST_F(StationResult, AWorkerThatNeverStartedLeavesTheKeyUnsent) {
    // ESetupWorkerNotStarted puts its own message first, followed by the line saying the key was
    // not sent, and the retry action is the plain one.
    run = [](const TRunCall&, const InstallationCallbacks&) -> std::string {
        throw ESetupWorkerNotStarted("Nie uruchomiono procesu instalatora.");
    };
    Tick({"KorvaneBRD"});
    C().InstallButtonClick();
    ASSERT_GE(V().memo.lines.size(), 2u);
    EXPECT_EQ(V().memo.lines[0], "Nie uruchomiono procesu instalatora.");
    EXPECT_EQ(V().memo.lines[1], "W tej próbie nie wysłano klucza do rozpoczęcia instalacji. Klucz pozostał w polu.");
    EXPECT_EQ(S().FInstallAction, "Ponów instalację");
}

TEST_F(StationResult, WorkerQuestionsGoToTheDialogs) {
    // The run calls both question callbacks. Each question must reach the fixture's prompts, and
    // the database callback returns the fixture's answer to the run.
    run = [this](const TRunCall&, const InstallationCallbacks& callbacks) {
        EXPECT_TRUE(callbacks.close("Zamknąć KORVANE TCR?"));
        EXPECT_EQ(callbacks.database("Podaj hasło bazy.").View(), "root-secret");
        return WriteJson(Answer(Json::array({"KorvaneBRD"})));
    };
    Tick({"KorvaneBRD"});
    C().InstallButtonClick();
    EXPECT_EQ(prompts.closeQuestions, (std::vector<std::string>{"Zamknąć KORVANE TCR?"}));
    EXPECT_EQ(prompts.databaseQuestions, (std::vector<std::string>{"Podaj hasło bazy."}));
}

TEST_F(Progress, AttemptLogIsAppendedWithItsSummary) {
    // Writes a two-entry attempt log under the test temp folder, then fails with an answer that
    // points at that log and run r1.
    const std::string folder = ::testing::TempDir() + "setup-attempt-log";
    std::filesystem::create_directories(folder);
    const std::string log = folder + "/KorvaneSETUP-install.log";
    std::ofstream(log) << R"({"time":"2025-01-02T10:11:12","run":"r1","stage":"installation","status":"START","duration_ms":0,"detail":""})"
                       << "\n"
                       << R"({"time":"2025-01-02T10:11:13","run":"r1","stage":"database","status":"ERROR","duration_ms":5,"detail":"brak"})"
                       << "\n";
    C().BeginInstallationProgress();
    const InstallAnswer failure = ParseInstallAnswer(WriteJson({{"ok", false},
                                                                {"error", "Baza nie powstała."},
                                                                {"retry_state", "files_in_use"},
                                                                {"log_path", log},
                                                                {"log_run", "r1"}}));
    C().ApplyInstallationFailure(&failure, kKey25, false, 0);
    const auto& lines = V().memo.lines;
    // The first memo line names the stage of the ERROR entry by its map title, followed by a blank
    // line and the error text.
    EXPECT_EQ(lines[0], "Zatrzymano na etapie: Przygotowanie bazy szkolnej.");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Baza nie powstała.");
    const auto header = std::find(lines.begin(), lines.end(), "Dziennik tej próby instalacji:");
    ASSERT_NE(header, lines.end());
    EXPECT_EQ(*(header + 1), log);
    // Further down come the log header and the log path, and the memo ends with the failed entry's
    // detail indented four spaces; the caret is placed at the top.
    EXPECT_EQ(lines.back(), "    brak");
    EXPECT_EQ(V().memo.caret, TCaret::Top);
}

}  // namespace
}  // namespace korvane::test
