// The wizard's flow: creation, edits, the main button, its companions and
// the busy guard.
#include "tests/window/SetupFixture.h"

#include "common/Errors.h"

namespace korvane::test {
namespace {

using Flow = SetupFixture;

// Checks the window right after creation: the caption carries the version and build, the channel
// selector sits at index 1, and the self-update button stays hidden.
TEST_F(Flow, CreationSetsCaptionMapAndKeyEntry) {
    EXPECT_EQ(V().caption, "KORVANE SETUP 0.9.9 — build 17");
    EXPECT_EQ(V().mapStatus.caption, "Rozpoznaj szkołę");
    EXPECT_EQ(V().mapDetail.caption, "Po sprawdzeniu klucza SETUP dobierze właściwe kroki.");
    EXPECT_EQ(V().accessStatus.caption, "Wklej klucz szkoły");
    EXPECT_EQ(Memo(), "Kliknij Dalej. SETUP rozpozna szkołę i pokaże właściwy sposób logowania.");
    EXPECT_EQ(V().installButton.caption, "Dalej");
    EXPECT_EQ(V().channel, 1);
    EXPECT_FALSE(V().setupUpdateButton.visible);
}

// Each row leaves one field empty and clicks the main button. The memo must name that field. The
// inspections column is 0 in every row, so the click stops before any backend call.
TEST_F(Flow, MainButtonBeforeLoginAsksForWhatIsMissing) {
    struct Row {
        const char* name;
        std::string key, login, secret;
        int authMode;
        std::string memo;
        std::size_t inspections;
    };
    const Row rows[] = {
        {"no key", "  ", "", "", 0, "Wklej klucz szkoły w pierwsze pole.", 0},
        {"no e-mail", kKey25, "", "1234", 0, "Wpisz e-mail administratora w drugie pole.", 0},
        {"no teacher login", kKey25, " ", "x", 1, "Wpisz login nauczyciela w drugie pole.", 0},
        {"no PIN", kKey25, "admin@szkola.pl", "", 0,
         "Wpisz PIN instalatora w trzecie pole. Jest to PIN zapisany w panelu szkoły, przekazywany osobno od klucza.",
         0},
        {"no password", kKey25, "anna", "", 1, "Wpisz własne hasło nauczyciela w trzecie pole.", 0},
    };
    // SetUp runs again for each row so that one row's fields and resolution do not reach the next;
    // gtest has already called it once before the body.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        resolveCalls.clear();
        // The blank key is only typed, never resolved. Every other row is resolved with its mode,
        // where 1 gives teacher and 0 gives first, and resolveCalls is then emptied so that the
        // final count covers only the click.
        if (row.key != "  ") {
            resolution["authentication_mode"] = row.authMode == 1 ? "teacher" : "first";
            Resolve(row.key);
            resolveCalls.clear();
        } else {
            C().CodeChange(row.key);
        }
        C().LoginChange(row.login);
        C().SecretChange(SecretText::Copy(row.secret));
        C().InstallButtonClick();
        EXPECT_EQ(Memo(), row.memo);
        EXPECT_EQ(resolveCalls.size(), row.inspections);
        EXPECT_FALSE(S().FInspecting);
        // Only the blank-key row changes the access status, to a dark red caption.
        if (row.key == "  ") {
            EXPECT_EQ(V().accessStatus.caption, "Uzupełnij dane");
            EXPECT_EQ(V().accessStatus.color, TTextColor::DarkRed);
        }
    }
}

// In each resolveCalls pair the first element is the key, and the second is empty for a bare
// resolution but filled for a login. The three calls here therefore read: resolve, log in, then
// resolve the new key instead of logging in.
TEST_F(Flow, KeyIsResolvedBeforeLoginAndAgainAfterAnEdit) {
    Resolve("  " + std::string(kKey25) + " ");
    ASSERT_EQ(resolveCalls.size(), 1u);
    EXPECT_EQ(resolveCalls[0].first, kKey25);  // trimmed
    EXPECT_TRUE(resolveCalls[0].second.empty());
    EXPECT_EQ(S().FResolvedCode, kKey25);
    EXPECT_EQ(V().accessStatus.caption, "Pierwsza instalacja szkoły");
    EXPECT_EQ(V().installButton.caption, "Zaloguj się");
    EXPECT_TRUE(V().authLogin.visible);

    // The untrimmed field still counts as the resolved key: the login runs.
    C().LoginChange("admin@szkola.pl");
    C().SecretChange(SecretText::Copy("1234"));
    C().InstallButtonClick();
    ASSERT_EQ(resolveCalls.size(), 2u);
    EXPECT_FALSE(resolveCalls[1].second.empty());
    EXPECT_TRUE(AccessConfirmed(S(), V()));

    // Another key is resolved again before any login.
    C().CodeChange("ZZZZZ-FGHIJ-KLMNO-PQRST-UVW12");
    EXPECT_TRUE(V().authLogin.caption.empty());
    C().LoginChange("admin@szkola.pl");
    C().SecretChange(SecretText::Copy("1234"));
    C().InstallButtonClick();
    ASSERT_EQ(resolveCalls.size(), 3u);
    EXPECT_TRUE(resolveCalls[2].second.empty());
}

// Editing the key clears the login and the secret. Typing the resolved key back restores neither
// and leaves FResolvedCode empty, so the key has to be resolved again.
TEST_F(Flow, ChangingTheKeyEmptiesTheCredentialsAndChangingBackDoesNotRestoreThem) {
    Resolve();
    C().LoginChange("admin@szkola.pl");
    C().SecretChange(SecretText::Copy("1234"));
    C().CodeChange("OTHER");
    EXPECT_EQ(V().authLogin.caption, "");
    EXPECT_TRUE(V().secret.Empty());
    C().CodeChange(kKey25);
    EXPECT_EQ(V().authLogin.caption, "");
    EXPECT_TRUE(S().FResolvedCode.empty());
}

// The rows share one resolved state and do not call SetUp. The secret is filled before each mode
// change, so the Empty check proves that the change cleared it. Modes 2 and 0 share both labels
// and differ only in the memo.
TEST_F(Flow, LoginModeSetsLabelsAndTexts) {
    Resolve();
    struct Row {
        int mode;
        std::string login, secret, memo;
    };
    const Row rows[] = {
        {1, "Login nauczyciela", "Hasło nauczyciela",
         "Wpisz klucz SETUP szkoły oraz własny login i hasło nauczyciela. Kliknij Zaloguj się."},
        {2, "E-mail administratora", "PIN instalatora",
         "Wpisz klucz SETUP, wskazany e-mail administratora i PIN instalatora. Logowanie pokaże szkołę i warunki "
         "odtworzenia serwera."},
        {0, "E-mail administratora", "PIN instalatora",
         "Klucz SETUP otrzymasz w wiadomości przekazanej przez szkołę. Wpisz wskazany adres administratora i PIN "
         "otrzymany osobno, a następnie kliknij Zaloguj się."},
    };
    for (const auto& row : rows) {
        C().SecretChange(SecretText::Copy("secret"));
        C().AuthModeChange(row.mode);
        EXPECT_EQ(V().authLoginLabel.caption, row.login);
        EXPECT_EQ(V().authSecretLabel.caption, row.secret);
        EXPECT_EQ(Memo(), row.memo);
        EXPECT_TRUE(V().secret.Empty());  // a mode change empties the secret
        EXPECT_EQ(V().accessStatus.caption, "Wpisz dane dostępu do szkoły");
    }
}

// TeacherLogin uses the password haslo, as the auth JSON in the next test shows. Changing it to
// haslo2 is enough to restore the login caption and hide the program list.
TEST_F(Flow, EditingOnePinCharacterWithdrawsTheLogin) {
    TeacherLogin();
    ASSERT_TRUE(V().programs.visible);
    C().SecretChange(SecretText::Copy("haslo2"));
    EXPECT_EQ(V().installButton.caption, "Zaloguj się");
    EXPECT_FALSE(V().programs.visible);
}

// The first click has nothing ticked, so it only sets the memo. Ticking BRD and then TCR still
// yields "KorvaneTCR,KorvaneBRD", because components follow the list order, not the tick order.
// The auth strings are compared after parsing, so key order does not matter.
TEST_F(Flow, StationRunSendsTheTickedProgramsInListOrder) {
    TeacherLogin();
    runs.clear();
    C().InstallButtonClick();
    EXPECT_EQ(Memo(), "Wybierz programy do zainstalowania na tym komputerze.");
    EXPECT_TRUE(runs.empty());
    Tick({"KorvaneBRD", "KorvaneTCR"});
    C().InstallButtonClick();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].components, "KorvaneTCR,KorvaneBRD");
    EXPECT_EQ(runs[0].code, kKey25);
    EXPECT_EQ(runs[0].channel, "stable");
    EXPECT_EQ(TryParseJson(runs[0].auth), TryParseJson(R"({"mode":"teacher","login":"anna.nowak","password":"haslo"})"));
}

// SAL is the only ticked program. A No to the single consent question starts no run and unticks
// SAL, the last line of the list.
TEST_F(Flow, DecliningSalConsentWithOnlySalStartsNothing) {
    TeacherLogin();
    runs.clear();
    Tick({"KorvaneSAL"});
    prompts.answers = {TAnswer::No};
    C().InstallButtonClick();
    EXPECT_TRUE(runs.empty());
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0], "Czy zgadzasz się na zainstalowanie aplikacji SAL — szkolnego systemu alarmowego?");
    EXPECT_FALSE(V().programList.items.back().checked);
}

// Server 7 is active, so the SAL run goes ahead and FSalServer keeps the id as text. The repeated
// click asks nothing new, and the question count stays at 1.
TEST_F(Flow, SalConsentIsAskedOncePerServer) {
    TeacherLogin({{"servers", Json::array({Json{{"id", 7}, {"aktywny", 1}}})}});
    runs.clear();
    Tick({"KorvaneSAL", "KorvaneBRD"});
    C().InstallButtonClick();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].components, "KorvaneBRD,KorvaneSAL");
    EXPECT_EQ(S().FSalServer, "7");
    C().InstallButtonClick();  // retry after the failure answer: no second question
    EXPECT_EQ(prompts.asked.size(), 1u);
}

// This is recovery mode (2), with can_restore and one server whose id is 41. Once both checks
// pass, a click without the recover tick only sets the memo. With the tick, No starts nothing and
// Yes starts one run whose replaceServer is that id.
TEST_F(Flow, RecoveryNeedsTheTickAndAConfirmation) {
    resolution["authentication_mode"] = "first";
    Resolve();
    C().AuthModeChange(2);
    Login(Inspection("recovery", {{"can_restore", true}, {"servers", Json::array({Json{{"id", 41}}})}}));
    ASSERT_TRUE(V().recoverCheck.enabled);
    EXPECT_EQ(V().installButton.caption, "Odtwórz serwer szkoły");
    C().ServerConfirmClick(true);
    C().ServerContinueClick();  // the installer check has not passed yet
    C().ServerContinueClick();  // now the computer check
    ASSERT_TRUE(S().FComputerReady);
    runs.clear();
    C().InstallButtonClick();
    EXPECT_EQ(Memo(), "Potwierdź dane szkoły i zaznacz odtworzenie utraconego serwera.");
    EXPECT_TRUE(runs.empty());

    C().RecoverCheckClick(true);
    prompts.answers = {TAnswer::No};
    C().InstallButtonClick();
    EXPECT_TRUE(runs.empty());
    prompts.answers = {TAnswer::Yes};
    C().InstallButtonClick();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].replaceServer, 41);
    EXPECT_EQ(prompts.asked.back(),
              "Odtworzyć istniejący serwer szkoły? Jego poprzednia tożsamość i połączenie z VPS zostaną zastąpione.");
}

TEST_F(Flow, UpgradeAsksForApprovalAndTheReturnPointChoice) {
    resolution["authentication_mode"] = "teacher";
    resolution["installation_mode"] = "components";
    Resolve();
    Login(Inspection("components",
                     {{"local_server", true}, {"upgrade", {{"version", "1.0.0"}}}, {"return_point", true}}),
          "anna.nowak", "haslo");
    ASSERT_TRUE(S().FCoreInstalled);
    runs.clear();
    // Cancel on the return-point question counts one approval without restore and starts nothing.
    // Yes then starts the "@upgrade" run with keep_good true and the school data under
    // school_upgrade.
    prompts.answers = {TAnswer::Cancel};
    C().UpgradeButtonClick();  // installer check, then the main button
    EXPECT_EQ(prompts.approvals, 1);
    EXPECT_FALSE(prompts.lastRestore);
    EXPECT_TRUE(runs.empty());
    EXPECT_NE(prompts.asked.back().find("Czy obecna wersja działa prawidłowo"), std::string::npos);

    prompts.answers = {TAnswer::Yes};
    C().UpgradeButtonClick();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].components, "@upgrade");
    const auto auth = TryParseJson(runs[0].auth);
    EXPECT_EQ((*auth)["keep_good"], true);
    EXPECT_EQ((*auth)["school_upgrade"]["rspo"], "123456");
}

TEST_F(Flow, ReturnButtonRunsReturnInfoThenTheRestore) {
    TeacherLogin({{"local_server", true}, {"return_point", true}});
    runs.clear();
    // restoreSelection stands for the parts chosen for the restore. The two runs come in order,
    // and the second carries that choice under restore in its auth JSON.
    prompts.restoreSelection = R"({"database":true})";
    C().ReturnButtonClick();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].components, "@return-info");
    EXPECT_EQ(runs[1].components, "@restore");
    EXPECT_EQ(TryParseJson(runs[1].auth)->at("restore"), TryParseJson(R"({"database":true})"));
    EXPECT_TRUE(prompts.lastRestore);
}

// A beta release moves the selector to 0, yet the return-info run still uses stable. With
// restoreSelection reset, no choice is made, so only the info run happens.
TEST_F(Flow, ReturnInfoIsReadOnTheStableChannel) {
    Json release = Release();
    release["channel"] = "beta";
    TeacherLogin({{"local_server", true}, {"return_point", true}, {"release", release}});
    ASSERT_EQ(V().channel, 0);  // the selector shows BETA
    runs.clear();
    prompts.restoreSelection.reset();
    C().ReturnButtonClick();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].components, "@return-info");
    EXPECT_EQ(runs[0].channel, "stable");
}

TEST_F(Flow, ActionsDuringABackgroundStepDoNothing) {
    Resolve();
    // tasks.defer keeps the inspection queued, so FInspecting stays up and closing is refused.
    // Every action below must be ignored: no task is added, authMode stays 0, nothing is copied,
    // and CodeChange leaves FResolvedCode alone.
    tasks.defer = true;
    C().LoginChange("admin@szkola.pl");
    C().SecretChange(SecretText::Copy("1234"));
    C().InstallButtonClick();
    ASSERT_TRUE(S().FInspecting);
    ASSERT_EQ(tasks.pending.size(), 1u);
    EXPECT_FALSE(C().CloseQuery());

    C().InstallButtonClick();
    C().ServerContinueClick();
    C().UpgradeButtonClick();
    C().ReturnButtonClick();
    C().AuthModeChange(1);
    C().StartSelfUpdate();
    C().StartTunnelCheck();
    C().CopyMemoButtonClick();
    C().CodeChange("OTHER");
    EXPECT_EQ(tasks.pending.size(), 1u);
    EXPECT_EQ(V().authMode, 0);
    EXPECT_TRUE(prompts.copied.empty());
    EXPECT_EQ(S().FResolvedCode, kKey25);  // the edit reset nothing

    C().CodeChange(kKey25);
    // Running the queued inspection lowers the busy flag, and closing is allowed again.
    tasks.RunPending();
    EXPECT_FALSE(S().FInspecting);
    EXPECT_TRUE(C().CloseQuery());
}

// Each row makes one background step throw. The loop then checks the shared rule: both busy flags
// are down, closing is allowed and the key field is enabled.
TEST_F(Flow, BackgroundFailuresNeverLeaveTheWindowBusy) {
    struct Row {
        const char* name;
        std::function<void(SetupFixture&)> act;
    };
    // One throwing callback serves both key resolution and inspection.
    auto fail = [](const SecretText&, const SecretText&) -> TAccessAnswer { throw SetupError("Brak sieci."); };
    const Row rows[] = {
        {"key resolution", [&](SetupFixture& f) { f.C().StartKeyResolution(fail); }},
        {"inspection",
         [&](SetupFixture& f) {
             f.Resolve();
             f.C().LoginChange("a");
             f.C().SecretChange(SecretText::Copy("b"));
             f.C().StartAccessInspection(fail);
         }},
        {"self update",
         [&](SetupFixture& f) {
             f.C().StartSelfUpdate([](const std::string&) -> TInstallerUpdate { throw std::runtime_error("x"); });
         }},
        {"installation",
         [&](SetupFixture& f) {
             f.TeacherLogin();
             f.run = [](const TRunCall&, const InstallationCallbacks&) -> std::string {
                 throw ESetupWorkerNotStarted("Nie uruchomiono procesu instalacji.");
             };
             f.Tick({"KorvaneBRD"});
             f.C().InstallButtonClick();
             // rfind at position 0 tests for a prefix, so the memo must begin with the exception
             // text.
             EXPECT_EQ(f.Memo().rfind("Nie uruchomiono procesu instalacji.", 0), 0u);
             EXPECT_EQ(f.V().installButton.caption, "Ponów instalację");  // worker_not_started: not_started
         }},
        {"program sync",
         [&](SetupFixture& f) {
             // run is replaced before TeacherLogin because the login's program sync goes through
             // it. The throw then shows in the memo as an unfinished check, followed by the
             // message after CR LF.
             f.run = [](const TRunCall&, const InstallationCallbacks&) -> std::string {
                 throw std::runtime_error("Przerwano.");
             };
             f.TeacherLogin();
             EXPECT_NE(f.Memo().find("Nie zakończono sprawdzania aktualizacji programów.\r\nPrzerwano."),
                       std::string::npos);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.act(*this);
        EXPECT_FALSE(S().FInspecting);
        EXPECT_FALSE(S().FInstallationRunning);
        EXPECT_TRUE(C().CloseQuery());
        EXPECT_TRUE(V().code.enabled);
    }
}

TEST_F(Flow, CopiesTheWholeMemo) {
    Resolve();
    C().CopyMemoButtonClick();
    EXPECT_EQ(prompts.copied, Memo());
}

// Revealing works on the fresh window. While a deferred resolution keeps the window busy, the same
// call leaves credentialsRevealed false.
TEST_F(Flow, TheEyeRevealsOnlyAnEnabledVisibleLoginGroup) {
    C().RevealCredentials(true);
    EXPECT_TRUE(V().credentialsRevealed);
    C().RevealCredentials(false);
    EXPECT_FALSE(V().credentialsRevealed);
    tasks.defer = true;
    Resolve();
    C().RevealCredentials(true);
    EXPECT_FALSE(V().credentialsRevealed);
}

}  // namespace
}  // namespace korvane::test
