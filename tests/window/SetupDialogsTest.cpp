// The approval and database password dialogs and the caption decoration.
#include "common/Errors.h"
#include "common/Json.h"
#include "tests/window/WidgetApp.h"
#include "window/uKorvaneCaption.h"
#include "window/uSetupDatabasePassword.h"
#include "window/uSetupUpgradeApproval.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(UpgradeApproval, FormFollowsTheRunAndTheRestoreFlag) {
    struct Row {
        std::string auth;
        bool restore;
        std::string caption, rspoLabel, confirm;
        bool readOnly;
    };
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
    EXPECT_FALSE(ApprovalComplete("   ", "x"));
    EXPECT_FALSE(ApprovalComplete("1", ""));
    EXPECT_TRUE(ApprovalComplete("1", " "));
    try {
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

    TSetupUpgradeApproval spaces(nullptr, "S", "   ", R"({"mode":"teacher"})", false);
    spaces.Password()->setText("x");
    EXPECT_FALSE(spaces.ConfirmButton()->isEnabled());
    EXPECT_EQ(spaces.Rspo()->maxLength(), 30);
}

TEST(DatabasePassword, OneSpaceIsAPassword) {
    EnsureWidgetApplication();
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
    EXPECT_EQ(DecoratedCaption("KORVANE SETUP", id), "KORVANE SETUP · 0.9.9 — build 17");
    EXPECT_EQ(DecoratedCaption("KORVANE SETUP 0.9.9 — build 17", id), "KORVANE SETUP 0.9.9 — build 17");
    EXPECT_EQ(DecoratedCaption("KORVANE SETUP", "kompilacja robocza"), "KORVANE SETUP");

    EnsureWidgetApplication();
    QWidget window;
    window.setWindowTitle(QString::fromUtf8("KORVANE SETUP 0.9.9 — build 17"));
    DecorateWindow(&window, id, true);
    DecorateWindow(&window, id, true);  // a second decoration adds no second component
    EXPECT_EQ(window.findChildren<QObject*>("TKorvaneCaption").size(), 1);
    EXPECT_EQ(window.windowTitle().toStdString(), "KORVANE SETUP 0.9.9 — build 17");
    window.setWindowTitle("Instalacja");
    EXPECT_EQ(window.windowTitle().toStdString(), "Instalacja · 0.9.9 — build 17");
    window.setWindowTitle(QString::fromUtf8("Instalacja · 0.9.9 — build 17"));
    EXPECT_EQ(window.windowTitle().toStdString(), "Instalacja · 0.9.9 — build 17");

    QWidget working;
    DecorateWindow(&working, "kompilacja robocza", true);
    working.setWindowTitle("Instalacja");
    EXPECT_EQ(working.windowTitle().toStdString(), "Instalacja");
}

}  // namespace
}  // namespace korvane
