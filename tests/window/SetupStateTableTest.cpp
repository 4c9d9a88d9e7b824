// Every rule of RefreshView in one case table: each row names the controls
// it leaves visible and enabled, the main caption, the return caption and
// the heading, so dropping or loosening any one condition fails a row.
#include "common/Sha256.h"
#include "window/uSetupState.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvane {
namespace {

// Same confirmed-login setup as the rules test, but with an unpadded key and the short school name
// that the confirmed rows expect as their notice.
void Confirm(TSetupState& state, TSetupView& view) {
    view.code.caption = "ABCDE-FGHIJ-KLMNO-PQRST-UVW12";
    view.authLogin.caption = "admin@szkola.pl";
    view.secret = SecretText::Copy("1234");
    state.FResolvedCode = KeyText(view);
    state.FInspectedCode = KeyText(view);
    state.FInspectedAuthentication = Sha256Hex(BuildAuthentication(view).View());
    state.FSchoolName = "SP 12";
}

// A confirmed, installed school server with the tablets allowed.
void Installed(TSetupState& state, TSetupView& view) {
    // Adds an installed core and allowed tablets on top of the confirmed login.
    Confirm(state, view);
    state.FCoreInstalled = state.FOnyxAllowed = true;
}

// Appends the name, with a separating space, only for a shown control, so an expected list is the
// names in call order joined by single spaces, or "" when none apply.
void Add(std::string& list, bool shown, const char* name) {
    if (!shown) return;
    if (!list.empty()) list += ' ';
    list += name;
}

// The controls RefreshView shows, in a fixed order; a control and its label
// always go together.
std::string Visible(const TSetupView& v) {
    // Each control must match its partner here, so a split pair fails at this point and the list
    // can name just one control per pair.
    EXPECT_EQ(v.releaseValue.visible, v.introChannelLabel.visible);
    EXPECT_EQ(v.authLogin.visible, v.authLoginLabel.visible);
    EXPECT_EQ(v.authLogin.visible, v.authSecret.visible);
    EXPECT_EQ(v.authLogin.visible, v.authSecretLabel.visible);
    EXPECT_EQ(v.authLogin.visible, v.revealCredentials.visible);
    EXPECT_EQ(v.serverChoice.visible, v.serverContinue.visible);
    EXPECT_EQ(v.serverChoice.visible, v.serverContinueDefault);
    EXPECT_EQ(v.code.visible, v.codeLabel.visible);
    EXPECT_EQ(v.resultMemo.visible, v.copyMemoButton.visible);
    EXPECT_EQ(v.resultMemo.visible, v.accessStatus.visible);
    std::string list;
    // The order of these calls fixes the order of names in each row's visible string.
    Add(list, v.releaseValue.visible, "release");
    Add(list, v.authLogin.visible, "login");
    Add(list, v.serverChoice.visible, "panel");
    Add(list, v.code.visible, "code");
    Add(list, v.resultMemo.visible, "memo");
    Add(list, v.authGroup.visible, "auth");
    Add(list, v.installButton.visible, "main");
    Add(list, v.recoverCheck.visible, "recover");
    Add(list, v.programs.visible, "programs");
    Add(list, v.onyxButton.visible, "tablets");
    Add(list, v.onyxUpdateButton.visible, "tablets-update");
    Add(list, v.upgradeButton.visible, "upgrade");
    Add(list, v.returnButton.visible, "return");
    return list;
}

// The four controls are preset to disabled before each row, so any name listed here was enabled by
// RefreshView.
std::string Enabled(const TSetupView& v) {
    std::string list;
    Add(list, v.programs.enabled, "programs");
    Add(list, v.onyxButton.enabled, "tablets");
    Add(list, v.onyxUpdateButton.enabled, "tablets-update");
    Add(list, v.installButton.enabled, "main");
    return list;
}

struct Row {
    const char* name;
    std::function<void(TSetupState&, TSetupView&)> arrange;
    const char* visible;
    const char* enabled;
    const char* main;     // the main caption ("kept": left as the running step set it)
    const char* heading;
    const char* notice;
    // Most rows keep this default; only the rows with a pending restore expect the resume caption.
    const char* returnCaption = "Przywróć sprawdzoną wersję";
};

// The notice while no key has been resolved.
const char* const kEnterKey = "Podaj klucz szkoły. SETUP rozpozna szkołę i stan instalacji.";
// Leaves out "main": the main button stays disabled in every row except the one maintenance retry
// row without a login.
const char* const kAll = "programs tablets tablets-update";
// The notice while an installation runs.
const char* const kRunning = "Kolejne czynności i programy są wyświetlane poniżej.";

TEST(SetupStateTable, EveryDerivedControlFollowsItsRule) {
    using S = TSetupState;
    using V = TSetupView;
    const Row rows[] = {
        {"fresh", [](S&, V&) {}, "code memo auth main recover", kAll, "Dalej", "Zaloguj się do KORVANE", kEnterKey},
        {"release known", [](S& s, V&) { s.FReleaseVersion = "0.9.8"; }, "release code memo auth main recover", kAll,
         "Dalej", "Zaloguj się do KORVANE", kEnterKey},
        {"recovery not offered", [](S&, V& v) { v.recoverCheck.enabled = false; }, "code memo auth main", kAll, "Dalej",
         "Zaloguj się do KORVANE", kEnterKey},
        {"key resolved",
         [](S& s, V& v) {
             // A resolved key without an inspection shows the login fields and asks for the login
             // data.
             v.code.caption = "KEY";
             s.FResolvedCode = "KEY";
         },
         "login code memo auth main recover", kAll, "Zaloguj się", "Zaloguj się do KORVANE",
         "Użyj danych logowania wskazanych poniżej."},
        {"login confirmed, server not installed", [](S& s, V& v) { Confirm(s, v); },
         "login code memo auth main recover", kAll, "Zainstaluj serwer szkoły", "Instalacja szkoły", "SP 12"},
        {"server panel", [](S& s, V& v) {
             // On the panel, only the login and the panel show; the upgrade offer, the return
             // point and the tablets update offer set below all stay hidden.
             Installed(s, v);
             s.FNeedsServerPreparation = true;
             s.FReturnAvailable = true;
             s.FUpgradeVersion = "1.0.0";
             s.FOnyxUpdateOffer = "2.0";
         },
         "login panel", kAll, "Zainstaluj serwer szkoły", "Przygotuj serwer tej szkoły", "SP 12"},
        // The tablets buttons.
        {"tablets allowed before the server is installed",
         [](S& s, V& v) {
             Confirm(s, v);
             // Allowing the tablets before the core is installed still shows neither the tablets
             // button nor the programs list.
             s.FOnyxAllowed = true;
         },
         "login code memo auth main recover", kAll, "Zainstaluj serwer szkoły", "Instalacja szkoły", "SP 12"},
        {"tablets allowed on a station",
         [](S& s, V& v) {
             Confirm(s, v);
             s.FOnyxAllowed = true;
             // In mode 1, a confirmed login shows the programs and tablets buttons even without an
             // installed core.
             v.mode = 1;
         },
         "login code memo auth main recover programs tablets", kAll, "Zainstaluj wybrane programy",
         "Zainstaluj programy", "SP 12"},
        {"tablets on an installed server", [](S& s, V& v) { Installed(s, v); },
         "login code memo auth main recover programs tablets", kAll, "Zainstaluj serwer szkoły", "Instalacja szkoły",
         "SP 12"},
        {"tablets not allowed", [](S& s, V& v) {
             Installed(s, v);
             // Removing the tablets permission hides only the tablets button.
             s.FOnyxAllowed = false;
         },
         "login code memo auth main recover programs", kAll, "Zainstaluj serwer szkoły", "Instalacja szkoły", "SP 12"},
        {"tablets allowed but the login withdrawn",
         [](S& s, V& v) {
             Installed(s, v);
             // The new PIN breaks the hash match, so the programs and tablets vanish and the login
             // prompt returns.
             v.secret = SecretText::Copy("9999");
         },
         "login code memo auth main recover", kAll, "Zaloguj się", "Zaloguj się do KORVANE",
         "Użyj danych logowania wskazanych poniżej."},
        {"tablets update offered before any login", [](S& s, V&) { s.FOnyxUpdateOffer = "2.0"; },
         "code memo auth main recover tablets-update", kAll, "Dalej", "Zaloguj się do KORVANE", kEnterKey},
        {"tablets update while an inspection runs",
         [](S& s, V& v) {
             // The tablets update button shows even before any key is entered.
             s.FOnyxUpdateOffer = "2.0";
             s.FInspecting = true;
             // The inspection disables the tablets update button and keeps this caption untouched.
             v.installButton.caption = "kept";
         },
         "code memo auth main recover tablets-update", "programs tablets", "kept", "Zaloguj się do KORVANE",
         kEnterKey},
        {"tablets update during an upgrade",
         [](S& s, V& v) {
             Installed(s, v);
             s.FOnyxUpdateOffer = "2.0";
             s.FUpgradePending = true;
             // A pending upgrade hides the main button, disables all four controls and shows the
             // upgrade button.
             s.FUpgradeVersion = "1.0.0";
         },
         "login code memo auth recover programs tablets tablets-update upgrade", "", "Zainstaluj serwer szkoły",
         "Instalacja szkoły", "SP 12"},
        {"tablets update during a restore",
         [](S& s, V& v) {
             Installed(s, v);
             s.FOnyxUpdateOffer = "2.0";
             // A pending restore hides the programs list, disables tablets-update and shows the
             // return button with its resume caption, even without FReturnAvailable.
             s.FRestorePending = true;
         },
         "login code memo auth main recover tablets tablets-update return", "programs tablets",
         "Zainstaluj serwer szkoły", "Instalacja szkoły", "SP 12", "Wznów przywracanie sprawdzonej wersji"},
        // The upgrade and return buttons.
        {"idle installed server with an upgrade and a return point",
         [](S& s, V& v) {
             Installed(s, v);
             s.FUpgradeVersion = "1.0.0";
             // An idle installed server shows both the upgrade and return buttons.
             s.FReturnAvailable = true;
         },
         "login code memo auth main recover programs tablets upgrade return", kAll, "Zainstaluj serwer szkoły",
         "Instalacja szkoły", "SP 12"},
        {"upgrade and return while an inspection runs",
         [](S& s, V& v) {
             Installed(s, v);
             s.FUpgradeVersion = "1.0.0";
             s.FReturnAvailable = true;
             s.FInspecting = true;
             // The inspection hides the upgrade and return buttons and disables the tablets update
             // button.
             v.installButton.caption = "kept";
         },
         "login code memo auth main recover programs tablets", "programs tablets", "kept", "Instalacja szkoły",
         "SP 12"},
        {"upgrade and return while an installation runs",
         [](S& s, V& v) {
             Installed(s, v);
             s.FUpgradeVersion = "1.0.0";
             s.FReturnAvailable = true;
             // A running installation hides the auth group, the main, upgrade and return buttons,
             // disables all four controls and switches the heading and notice.
             s.FInstallationRunning = true;
         },
         "login code memo recover programs tablets", "", "Zainstaluj serwer szkoły", "Trwa instalacja",
         kRunning},
        {"return point on a server not installed",
         [](S& s, V& v) {
             Confirm(s, v);
             s.FReturnAvailable = true;
             // Without an installed core, neither the upgrade offer nor the return point is shown.
             s.FUpgradeVersion = "1.0.0";
         },
         "login code memo auth main recover", kAll, "Zainstaluj serwer szkoły", "Instalacja szkoły", "SP 12"},
        {"return point without a confirmed login",
         [](S& s, V& v) {
             Installed(s, v);
             s.FReturnAvailable = true;
             s.FUpgradeVersion = "1.0.0";
             // A different key breaks the confirmation, just as a changed PIN does.
             v.code.caption = "OTHER-KEY";
         },
         "login code memo auth main recover", kAll, "Zaloguj się", "Zaloguj się do KORVANE",
         "Użyj danych logowania wskazanych poniżej."},
        {"restore pending without a return point",
         [](S& s, V& v) {
             Installed(s, v);
             s.FRestorePending = true;
             // A pending restore shows the return button without a return point and hides the
             // upgrade button even though a version is offered.
             s.FUpgradeVersion = "1.0.0";
         },
         "login code memo auth main recover tablets return", "programs tablets", "Zainstaluj serwer szkoły",
         "Instalacja szkoły", "SP 12", "Wznów przywracanie sprawdzonej wersji"},
        // Headings and the main button.
        {"installation finished",
         [](S& s, V& v) {
             Installed(s, v);
             // A finished installation hides only the main button.
             s.FInstallationFinished = true;
         },
         "login code memo auth recover programs tablets", kAll, "Zainstaluj serwer szkoły", "Instalacja zakończona",
         "SP 12"},
        // The login stays beside the retry: a started school upgrade or
        // restore resumes only after one.
        {"maintenance retry",
         [](S& s, V&) {
             s.FMaintenanceRetry = true;
             // Without a login, the retry enables the main button but doesn't show the upgrade
             // button, although a version is set.
             s.FUpgradeVersion = "1.0.0";
         },
         "code memo auth main recover", "programs tablets tablets-update main",
         "Ponów aktualizację zainstalowanych programów", "Aktualizacja wymaga ponowienia",
         "Ponów aktualizację poniżej albo wpisz klucz szkoły, aby się zalogować, na przykład by wznowić rozpoczętą "
         "aktualizację szkoły."},
        {"maintenance retry after a login",
         [](S& s, V& v) {
             Installed(s, v);
             s.FMaintenanceRetry = true;
             // After a login, the retry doesn't change the installed view; the upgrade shows, but
             // the return stays hidden because no return point is set.
             s.FUpgradeVersion = "1.0.0";
         },
         "login code memo auth main recover programs tablets upgrade", kAll, "Zainstaluj serwer szkoły",
         "Instalacja szkoły", "SP 12"},
        {"maintenance retry while an inspection runs",
         [](S& s, V& v) {
             s.FMaintenanceRetry = true;
             s.FInspecting = true;
             // During an inspection, the retry heading and notice give way to the login ones, and
             // the main caption is kept.
             v.installButton.caption = "kept";
         },
         "code memo auth main recover", "programs tablets", "kept", "Zaloguj się do KORVANE", kEnterKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSetupState state;
        TSetupView view;
        // Owned by RefreshView only where a rule sets them.
        view.onyxUpdateButton.enabled = view.installButton.enabled = false;
        // Presets the programs and tablets buttons to disabled as well, so Enabled reports only
        // what RefreshView turned on.
        view.programs.enabled = view.onyxButton.enabled = false;
        row.arrange(state, view);
        RefreshView(state, view);
        EXPECT_EQ(Visible(view), row.visible);
        EXPECT_EQ(Enabled(view), row.enabled);
        // In the "kept" rows, this confirms that RefreshView didn't touch the caption during an
        // inspection.
        EXPECT_EQ(view.installButton.caption, row.main);
        EXPECT_EQ(view.heading.caption, row.heading);
        EXPECT_EQ(view.notice.caption, row.notice);
        // The return caption is checked even in rows where the return button stays hidden.
        EXPECT_EQ(view.returnButton.caption, row.returnCaption);
    }
}

}  // namespace
}  // namespace korvane
