/*
 * Checks the pure rules that turn a TSetupState and TSetupView into what the setup window shows,
 * plus the helpers beside them: the credentials JSON, the teacher login passed to the tablets
 * window, the DPI-scaled column threshold and TMemo's line handling. Each table case starts from a
 * default state and view, runs its arrange lambda, calls RefreshView once and compares the
 * resulting controls. Confirm puts the pair into the confirmed-login shape the later cases build
 * on. Any later edit to the key or secret breaks that match, and the login counts as withdrawn.
 */
#include "common/Sha256.h"
#include "window/uSetupState.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// A state and view in which the login of the fields is confirmed or not.
struct TCase {
    // Passed to SCOPED_TRACE, so a failing expectation names its case.
    const char* name;
    // Changes the default-constructed state and view before RefreshView runs.
    std::function<void(TSetupState&, TSetupView&)> arrange;
    // Expectations.
    std::string mainCaption;
    bool mainVisible;
    bool authGroupVisible;
    // Checked against both authLogin and authSecret, so the two fields must appear and disappear
    // together.
    bool loginVisible;
    bool programsVisible;
    // Checked against serverChoice, serverContinue and serverContinueDefault; the code field must
    // hold the opposite value.
    bool panelVisible;
    std::string heading;
};

// Counts as a confirmed login because the resolved and inspected codes both come from KeyText of
// this same view, and the inspected authentication is the SHA-256 hex of BuildAuthentication on
// this same view.
void Confirm(TSetupState& state, TSetupView& view) {
    // The spaces around the key do no harm: both stored codes pass through the same KeyText call.
    view.code.caption = " ABCDE-FGHIJ-KLMNO-PQRST-UVW12 ";
    view.authLogin.caption = "admin@szkola.pl";
    view.secret = SecretText::Copy("1234");
    state.FResolvedCode = KeyText(view);
    state.FInspectedCode = KeyText(view);
    // Hashes the credentials JSON as the view holds it now, so a later change to the secret or
    // login gives a different hash.
    state.FInspectedAuthentication = Sha256Hex(BuildAuthentication(view).View());
    state.FSchoolName = "Szkoła Podstawowa nr 12";
}

TEST(SetupRefreshView, DerivesVisibilityCaptionsAndHeadingFromTheState) {
    const TCase cases[] = {
        {"fresh", [](TSetupState&, TSetupView&) {}, "Dalej", true, true, false, false, false,
         "Zaloguj się do KORVANE"},
        {"key resolved",
         [](TSetupState& s, TSetupView& v) {
             // The key is typed and resolved but nothing has been inspected yet, so the login
             // fields appear and the main caption asks for a login.
             v.code.caption = "KEY";
             s.FResolvedCode = "KEY";
         },
         "Zaloguj się", true, true, true, false, false, "Zaloguj się do KORVANE"},
        {"server panel up",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             // The server preparation panel hides the main button, the auth group and the code
             // field.
             s.FNeedsServerPreparation = true;
         },
         "Zainstaluj serwer szkoły", false, false, true, false, true, "Przygotuj serwer tej szkoły"},
        {"computer ready",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             // With FComputerReady set as well, the panel gives way to the normal installation
             // view.
             s.FNeedsServerPreparation = s.FComputerReady = true;
         },
         "Zainstaluj serwer szkoły", true, true, true, false, false, "Instalacja szkoły"},
        {"station",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             // Mode 1 leads to the programs list on a confirmed login without an installed server.
             v.mode = 1;
         },
         "Zainstaluj wybrane programy", true, true, true, true, false, "Zainstaluj programy"},
        {"resume action",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             // A non-empty FInstallAction replaces the main caption as it stands.
             s.FInstallAction = "Wznów instalację";
         },
         "Wznów instalację", true, true, true, false, false, "Instalacja szkoły"},
        {"installed server", [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             s.FCoreInstalled = true;
         },
         "Zainstaluj serwer szkoły", true, true, true, true, false, "Instalacja szkoły"},
        {"restore pending hides programs",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             v.mode = 1;
             // A pending restore hides the programs list even in mode 1.
             s.FRestorePending = true;
         },
         "Zainstaluj wybrane programy", true, true, true, false, false, "Zainstaluj programy"},
        {"upgrade pending hides the main button",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             // A pending upgrade hides the main button, but the programs list stays visible.
             s.FCoreInstalled = s.FUpgradePending = true;
             s.FUpgradeVersion = "1.0.0";
         },
         "Zainstaluj serwer szkoły", false, true, true, true, false, "Instalacja szkoły"},
        {"running",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             v.mode = 1;
             // A running installation hides both the main button and the auth group and shows the
             // running heading.
             s.FInstallationRunning = true;
         },
         "Zainstaluj wybrane programy", false, false, true, true, false, "Trwa instalacja"},
        {"finished",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             v.mode = 1;
             // A finished installation hides only the main button; the auth group stays.
             s.FInstallationFinished = true;
         },
         "Zainstaluj wybrane programy", false, true, true, true, false, "Instalacja zakończona"},
        // The login stays beside the retry: a started school upgrade resumes only after one.
        {"maintenance retry", [](TSetupState& s, TSetupView&) { s.FMaintenanceRetry = true; },
         "Ponów aktualizację zainstalowanych programów", true, true, false, false, false,
         "Aktualizacja wymaga ponowienia"},
        {"maintenance retry with a key typed",
         [](TSetupState& s, TSetupView& v) {
             s.FMaintenanceRetry = true;
             // A typed key takes precedence over the retry and brings back the plain "Dalej" login
             // view.
             v.code.caption = "KEY";
         },
         "Dalej", true, true, false, false, false, "Zaloguj się do KORVANE"},
        {"edited PIN withdraws the login",
         [](TSetupState& s, TSetupView& v) {
             Confirm(s, v);
             v.mode = 1;
             // 1234 becomes 1235, so the authentication hash no longer matches; the login drops
             // back to "Zaloguj się" and the programs are hidden despite mode 1.
             v.secret = SecretText::Copy("1235");
         },
         "Zaloguj się", true, true, true, false, false, "Zaloguj się do KORVANE"},
    };
    // Each case gets a fresh state and view, so no case leaks into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSetupState state;
        TSetupView view;
        c.arrange(state, view);
        RefreshView(state, view);
        EXPECT_EQ(view.installButton.caption, c.mainCaption);
        EXPECT_EQ(view.installButton.visible, c.mainVisible);
        EXPECT_EQ(view.authGroup.visible, c.authGroupVisible);
        EXPECT_EQ(view.authLogin.visible, c.loginVisible);
        EXPECT_EQ(view.authSecret.visible, c.loginVisible);
        EXPECT_EQ(view.programs.visible, c.programsVisible);
        EXPECT_EQ(view.serverChoice.visible, c.panelVisible);
        EXPECT_EQ(view.serverContinue.visible, c.panelVisible);
        EXPECT_EQ(view.serverContinueDefault, c.panelVisible);
        EXPECT_EQ(view.code.visible, !c.panelVisible);
        EXPECT_EQ(view.heading.caption, c.heading);
    }
}

// Release 0.9.9 is installed with a return point; each row varies the offered version and the
// pending flags.
TEST(SetupRefreshView, UpgradeAndReturnButtonsFollowTheRelease) {
    struct Row {
        std::string upgrade;
        bool pending;
        bool restorePending;
        std::string upgradeCaption;
        bool upgradeVisible;
        std::string returnCaption;
    };
    // Row two offers the same version as the installed release and gets the "nowszy build"
    // caption; row three resumes; row four, a pending restore, hides the upgrade button and turns
    // the return caption into a resume.
    const Row rows[] = {
        {"1.0.0", false, false, "Aktualizuj szkołę do 1.0.0", true, "Przywróć sprawdzoną wersję"},
        {"0.9.9", false, false, "Aktualizuj szkołę — nowszy build 0.9.9", true, "Przywróć sprawdzoną wersję"},
        {"1.0.0", true, false, "Wznów aktualizację do 1.0.0", true, "Przywróć sprawdzoną wersję"},
        {"1.0.0", false, true, "Aktualizuj szkołę do 1.0.0", false, "Wznów przywracanie sprawdzonej wersji"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.upgradeCaption);
        TSetupState state;
        TSetupView view;
        Confirm(state, view);
        // FReturnAvailable together with an installed core keeps the return button visible in
        // every row.
        state.FCoreInstalled = state.FReturnAvailable = true;
        state.FReleaseVersion = "0.9.9";
        state.FUpgradeVersion = row.upgrade;
        state.FUpgradePending = row.pending;
        state.FRestorePending = row.restorePending;
        RefreshView(state, view);
        EXPECT_EQ(view.upgradeButton.caption, row.upgradeCaption);
        EXPECT_EQ(view.upgradeButton.visible, row.upgradeVisible);
        EXPECT_TRUE(view.returnButton.visible);
        EXPECT_EQ(view.returnButton.caption, row.returnCaption);
        // The programs list is disabled exactly while an upgrade is pending.
        EXPECT_EQ(view.programs.enabled, !row.pending);
    }
}

// While FInspecting is set, RefreshView leaves the main caption as the running step set it.
TEST(SetupRefreshView, KeepsTheMainCaptionOfARunningStep) {
    TSetupState state;
    TSetupView view;
    view.installButton.caption = "Czekaj, sprawdzam dane…";
    state.FInspecting = true;
    RefreshView(state, view);
    EXPECT_EQ(view.installButton.caption, "Czekaj, sprawdzam dane…");
}

// Mode 0 sends email and pin under "first", 1 sends login and password under "teacher", 2 sends
// email and pin under "restore". The login loses its surrounding spaces and tab, while the secret
// " 12 " keeps its own.
TEST(SetupCredentials, JsonFollowsTheLoginModeWithEscapes) {
    struct Row {
        int mode;
        std::string json;
    };
    const Row rows[] = {
        {0, R"({"mode":"first","email":"zośka@szkoła.pl","pin":" 12 "})"},
        {1, R"({"mode":"teacher","login":"zośka@szkoła.pl","password":" 12 "})"},
        {2, R"({"mode":"restore","email":"zośka@szkoła.pl","pin":" 12 "})"},
    };
    for (const auto& row : rows) {
        TSetupView view;
        view.authMode = row.mode;
        view.authLogin.caption = "  zośka@szkoła.pl\t";
        view.secret = SecretText::Copy(" 12 ");
        const std::string json(BuildAuthentication(view).View());
        // Compares parsed values, so key order and escape spelling don't matter here; the raw
        // escape is checked on the next line.
        EXPECT_EQ(TryParseJson(json), TryParseJson(row.json));
        EXPECT_NE(json.find("\\u015B"), std::string::npos) << json;  // ś written as \u escape
    }
}

// Only a teacher's own login reaches the tablets window (and from there the
// school server); the administrator's e-mail and installer PIN never do.
TEST(SetupOnyx, OnlyATeachersLoginGoesToTheTabletsWindow) {
    struct Row {
        int mode;
        std::string login, password;
    };
    const Row rows[] = {
        {0, "", ""},
        {1, "zośka@szkoła.pl", " 12 "},
        {2, "", ""},
    };
    // Only mode 1 yields a login, trimmed like the JSON one, with the secret kept as typed; modes
    // 0 and 2 give empty fields.
    for (const auto& row : rows) {
        TSetupView view;
        view.authMode = row.mode;
        view.authLogin.caption = "  zośka@szkoła.pl\t";
        view.secret = SecretText::Copy(" 12 ");
        const TOnyxOperatorLogin login = OnyxOperatorLogin(view);
        EXPECT_EQ(login.login, row.login) << row.mode;
        EXPECT_EQ(login.password.View(), row.password) << row.mode;
    }
}

// The threshold is 1050 pixels at 96 DPI and scales in proportion: at 144 DPI it is 1050 × 144 /
// 96 = 1575, so 1574 fails and 1575 passes.
TEST(SetupLayout, LeftColumnNeeds1050PixelsScaledByDpi) {
    EXPECT_FALSE(LeftColumnShown(1049, 96));
    EXPECT_TRUE(LeftColumnShown(1050, 96));
    EXPECT_FALSE(LeftColumnShown(1574, 144));
    EXPECT_TRUE(LeftColumnShown(1575, 144));
}

// SetText splits on both CRLF and LF; Add of "d\r\n" stores "d" and a trailing empty line, and
// Text joins all lines with CRLF, so that empty line produces the final CRLF.
TEST(SetupMemo, KeepsLinesAndJoinsThemWithCrLf) {
    TMemo memo;
    memo.SetText("a\r\nb\nc");
    memo.Add("d\r\n");
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"a", "b", "c", "d", ""}));
    EXPECT_EQ(memo.Text(), "a\r\nb\r\nc\r\nd\r\n");
}

}  // namespace
}  // namespace korvane
