// The approval and database password dialogs and the caption decoration.
#include "common/Errors.h"
#include "common/Json.h"
#include "tests/window/WidgetApp.h"
#include "window/uKorvaneCaption.h"
#include "window/uSetupDatabasePassword.h"
#include "window/uSetupRestore.h"
#include "window/uSetupUpgradeApproval.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Three programs in point order, where the last has no build member. The timestamp carries a
// +00:00 offset that LoadPoint shifts.
const Json kPoint = Json::parse(R"({"id":"0123456789abcdef0123456789abcdef","date":"2026-12-13T23:05:07.1234567+00:00",
    "version":"0.9.8","pending":false,"programs":[{"component":"KorvaneSRV","version":"0.9.8","build":1},
    {"component":"KorvaneOffice","version":"0.9.8","build":1},{"component":"KorvaneTCR","version":"0.9.8"}]})");

TEST(RestoreDialog, ShowsThePointAndSendsTheCheckedProgramsInOrder) {
    TRestoreChoice choice;
    // The minutes argument is the offset used for display: 60 moves 23:05 at +00:00 to 00:05 of
    // the following day.
    choice.LoadPoint(kPoint, std::chrono::minutes(60));
    EXPECT_EQ(choice.PointLine(), "Sprawdzony punkt: 2026-12-14 00:05 · wersja 0.9.8");
    ASSERT_EQ(choice.Lines().size(), 3u);
    // A missing build is shown as build 0.
    EXPECT_TRUE(choice.Lines()[2].text.ends_with(" · 0.9.8 · build 0")) << choice.Lines()[2].text;
    EXPECT_TRUE(choice.RestoreEnabled());
    // With every line checked, the selection lists the components in point order.
    EXPECT_EQ(choice.Selection(false),
              R"({"id":"0123456789abcdef0123456789abcdef","database":false,"components":["KorvaneSRV","KorvaneOffice","KorvaneTCR"]})");

    // Unchecking the middle line drops only that component and keeps the order of the rest.
    choice.Lines()[1].checked = false;
    EXPECT_EQ(choice.Selection(false),
              R"({"id":"0123456789abcdef0123456789abcdef","database":false,"components":["KorvaneSRV","KorvaneTCR"]})");
    // The database takes the whole set back, also what was unchecked.
    EXPECT_EQ(choice.Selection(true),
              R"({"id":"0123456789abcdef0123456789abcdef","database":true,"components":["KorvaneSRV","KorvaneOffice","KorvaneTCR"],"confirmed_data_loss":true})");
    for (auto& line : choice.Lines()) line.checked = false;
    EXPECT_FALSE(choice.RestoreEnabled());

    // With no programs and a date that is not a timestamp, the date text is shown as given.
    // Restore turns off, and even a database selection throws SetupError because it has nothing to
    // send.
    Json empty = kPoint;
    empty["programs"] = Json::array();
    empty["date"] = "wczoraj";
    choice.LoadPoint(empty, std::chrono::minutes(0));
    EXPECT_EQ(choice.PointLine(), "Sprawdzony punkt: wczoraj · wersja 0.9.8");
    EXPECT_FALSE(choice.RestoreEnabled());
    EXPECT_THROW(choice.Selection(true), SetupError);
    EXPECT_TRUE(choice.DatabaseQuestion().starts_with("Odtworzyć bazę szkoły z wczoraj?\r\n\r\n"));
}

TEST(RestoreDialog, RestoreButtonFollowsTheChecksAndNoLeavesItOpen) {
    EnsureWidgetApplication();
    // An offset of 0 keeps the stored time, so the database question below shows 23:05.
    TSetupRestore dialog(nullptr, kPoint, std::chrono::minutes(0));
    EXPECT_EQ(dialog.Programs()->count(), 3);
    EXPECT_TRUE(dialog.RestoreButton()->isEnabled());
    // The restore button is enabled only while at least one program line is checked. It follows
    // each change of the check boxes.
    for (int i = 0; i < 3; ++i) dialog.Programs()->item(i)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(dialog.RestoreButton()->isEnabled());
    dialog.Programs()->item(1)->setCheckState(Qt::Checked);
    EXPECT_TRUE(dialog.RestoreButton()->isEnabled());

    std::string asked;
    // askDatabase takes the place of the confirmation box. Its answer decides whether the dialog
    // closes.
    dialog.askDatabase = [&](const std::string& question) {
        asked = question;
        return false;
    };
    dialog.DatabaseButton()->click();
    EXPECT_TRUE(asked.starts_with("Odtworzyć bazę szkoły z 2026-12-13 23:05?")) << asked;
    // A No answer leaves result() at 0, so the dialog stays open for another choice.
    EXPECT_FALSE(dialog.DatabaseChosen()) << "No leaves the dialog open";
    EXPECT_EQ(dialog.result(), 0);
    dialog.askDatabase = [](const std::string&) { return true; };
    dialog.DatabaseButton()->click();
    EXPECT_TRUE(dialog.DatabaseChosen());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(UpgradeApproval, FormFollowsTheRunAndTheRestoreFlag) {
    struct Row {
        std::string auth;
        bool restore;
        std::string caption, rspoLabel, confirm;
        bool readOnly;
    };
    // The installed mode makes the RSPO field read-only and puts target_version into the caption.
    // The restore flag changes the caption and the confirm text in either mode. Text that is not
    // JSON falls back to the editable teacher form.
    const Row rows[] = {
        {R"({"mode":"teacher"})", false, "Aktualizacja szkoły", "Login szkoły (RSPO)",
         "Potwierdź i rozpocznij aktualizację", false},
        {R"({"mode":"installed","target_version":"1.0.0"})", false, "Nowa wersja KORVANE 1.0.0", "Szkoła (RSPO)",
         "Potwierdź i rozpocznij aktualizację", true},
        {R"({"mode":"installed","target_version":"1.0.0"})", true, "Potwierdź przywracanie", "Szkoła (RSPO)",
         "Potwierdź i rozpocznij przywracanie", true},
        {"nie json", true, "Potwierdź przywracanie", "Login szkoły (RSPO)", "Potwierdź i rozpocznij przywracanie", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caption);
        const auto form = UpgradeApprovalForm(row.auth, row.restore);
        EXPECT_EQ(form.caption, row.caption);
        EXPECT_EQ(form.rspoLabel, row.rspoLabel);
        EXPECT_EQ(form.confirm, row.confirm);
        EXPECT_EQ(form.rspoReadOnly, row.readOnly);
    }
    EXPECT_EQ(UpgradeApprovalForm(R"({"mode":"installed"})", true).explanation,
              "Potwierdź przywracanie hasłem szkoły lub serwisowym QXV. Dane zostaną cofnięte tylko wtedy, gdy "
              "osobno wybrano i potwierdzono odtworzenie bazy.");
}

TEST(UpgradeApproval, ReplacesAnEarlierApprovalAsTheLastMember) {
    const std::string auth =
        R"({"mode":"teacher","school_upgrade":{"rspo":"1","password":"old"},"keep_good":true})";
    EXPECT_EQ(ApprovedAuthentication(auth, "  123456 ", "nowe hasło").View(),
              R"({"mode":"teacher","keep_good":true,"school_upgrade":{"rspo":"123456","password":"nowe has\u0142o"}})");
    // The RSPO must be non-blank after trimming, but the password only needs to be non-empty, so
    // one space counts.
    EXPECT_FALSE(ApprovalComplete("   ", "x"));
    EXPECT_FALSE(ApprovalComplete("1", ""));
    EXPECT_TRUE(ApprovalComplete("1", " "));
    try {
        // A blank RSPO fails before the authentication text is looked at. A JSON array as
        // authentication fails with a different message.
        ApprovedAuthentication(auth, " ", "x");
        FAIL();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Podaj RSPO oraz hasło szkoły lub hasło serwisowe QXV.");
    }
    try {
        ApprovedAuthentication("[]", "1", "x");
        FAIL();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Brak logowania do instalatora.");
    }
}

TEST(UpgradeApproval, DialogEnablesConfirmOnlyWithBothFields) {
    EnsureWidgetApplication();
    // The school name, the prefilled RSPO and the installed-mode authentication are all passed in,
    // and the window title comes from target_version.
    TSetupUpgradeApproval dialog(nullptr, "Szkoła Podstawowa nr 12", "123456",
                                 R"({"mode":"installed","target_version":"1.0.0"})", false);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Nowa wersja KORVANE 1.0.0"));
    EXPECT_TRUE(dialog.Rspo()->isReadOnly());
    EXPECT_EQ(dialog.Rspo()->text(), "123456");
    EXPECT_FALSE(dialog.ConfirmButton()->isEnabled());
    dialog.Password()->setText("x");
    EXPECT_TRUE(dialog.ConfirmButton()->isEnabled());
    EXPECT_EQ(dialog.Password()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.Password()->maxLength(), 1024);
    EXPECT_EQ(dialog.size(), QSize(560, 340));

    // An RSPO of spaces keeps Confirm disabled even with a password. The editable field is limited
    // to 30 characters.
    TSetupUpgradeApproval spaces(nullptr, "S", "   ", R"({"mode":"teacher"})", false);
    spaces.Password()->setText("x");
    EXPECT_FALSE(spaces.ConfirmButton()->isEnabled());
    EXPECT_EQ(spaces.Rspo()->maxLength(), 30);
}

TEST(DatabasePassword, OneSpaceIsAPassword) {
    EnsureWidgetApplication();
    // Like the upgrade password, only an empty text is incomplete.
    EXPECT_TRUE(DatabasePasswordComplete(" "));
    EXPECT_FALSE(DatabasePasswordComplete(""));
    TSetupDatabasePassword dialog(nullptr, "Podaj hasło bazy.");
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Dostęp do szkolnej bazy"));
    EXPECT_EQ(dialog.Explanation()->text(), QString::fromUtf8("Podaj hasło bazy."));
    EXPECT_FALSE(dialog.ConfirmButton()->isEnabled());
    dialog.Password()->setText(" ");
    EXPECT_TRUE(dialog.ConfirmButton()->isEnabled());
    EXPECT_EQ(dialog.size(), QSize(560, 268));
}

TEST(Caption, EndsWithTheBuildIdentityExactlyOnce) {
    const std::string id = "0.9.9 — build 17";
    // The id is appended after a middle dot unless the caption already ends with it. A
    // working-build id such as this one is never appended.
    EXPECT_EQ(DecoratedCaption("KORVANE SETUP", id), "KORVANE SETUP · 0.9.9 — build 17");
    EXPECT_EQ(DecoratedCaption("KORVANE SETUP 0.9.9 — build 17", id), "KORVANE SETUP 0.9.9 — build 17");
    EXPECT_EQ(DecoratedCaption("KORVANE SETUP", "kompilacja robocza"), "KORVANE SETUP");

    EnsureWidgetApplication();
    QWidget window;
    window.setWindowTitle(QString::fromUtf8("KORVANE SETUP 0.9.9 — build 17"));
    // The second call finds the existing caption child by its object name and adds no second one.
    DecorateWindow(&window, id, true);
    DecorateWindow(&window, id, true);  // a second decoration adds no second component
    EXPECT_EQ(window.findChildren<QObject*>("TKorvaneCaption").size(), 1);
    EXPECT_EQ(window.windowTitle().toStdString(), "KORVANE SETUP 0.9.9 — build 17");
    // After decoration, every later title change is decorated too, and a title that already ends
    // with the id is left as it is.
    window.setWindowTitle("Instalacja");
    EXPECT_EQ(window.windowTitle().toStdString(), "Instalacja · 0.9.9 — build 17");
    window.setWindowTitle(QString::fromUtf8("Instalacja · 0.9.9 — build 17"));
    EXPECT_EQ(window.windowTitle().toStdString(), "Instalacja · 0.9.9 — build 17");

    QWidget working;
    // With a working-build id the window still gets decorated, but its titles stay unchanged.
    DecorateWindow(&working, "kompilacja robocza", true);
    working.setWindowTitle("Instalacja");
    EXPECT_EQ(working.windowTitle().toStdString(), "Instalacja");
}

}  // namespace
}  // namespace korvane
