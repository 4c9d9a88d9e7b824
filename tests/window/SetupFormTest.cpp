// The Qt form bound to the controller, on the offscreen platform.
#include "tests/window/SetupFixture.h"
#include "tests/window/WidgetApp.h"
#include "window/uSetupMain.h"
#include "window/uSetupProgramsBox.h"
#include "window/uSetupScreenshots.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QPushButton>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace korvane::test {
namespace {

// Builds a real TSetupForm over the fixture's backend, prompts and tasks, so the same fakes record
// what widget events trigger. SetUp ensures the application exists, then creates, names, shows and
// prepares the form in that order.
class Form : public SetupFixture {
protected:
    std::unique_ptr<TSetupForm> form;

    void SetUp() override {
        EnsureWidgetApplication();
        form = std::make_unique<TSetupForm>(Backend(), &prompts, &tasks);
        form->FormCreate("0.9.9 — build 17", "stable");
        form->show();
        form->PrepareStartup();
    }
    // Each test gets a new form, and TearDown destroys it before the fixture itself goes.
    void TearDown() override { form.reset(); }
    template <class T>
    T* W(const char* name) {
        T* widget = form->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // setText does not emit textEdited, so the signal is emitted by hand to reach the handler that
    // reacts to typing.
    void Type(const char* field, const std::string& text) {
        auto* edit = W<QLineEdit>(field);
        edit->setText(QString::fromStdString(text));
        emit edit->textEdited(edit->text());
    }
    void Click(const char* button) { W<QPushButton>(button)->click(); }
    // The key of a school with a working installation, then a teacher's login.
    void ResolveTeacherKey() {
        // resolution is set before the click, so the key resolves to a teacher login at a school
        // that already has components installed.
        resolution = {{"ok", true}, {"authentication_mode", "teacher"}, {"installation_mode", "components"}};
        Type("Code", kKey25);
        Click("InstallButton");
    }
    void LogInTeacher() {
        // inspection is set before the click that logs in.
        inspection = Inspection("components");
        Type("AuthLogin", "anna.nowak");
        Type("AuthSecret", "haslo");
        Click("InstallButton");
    }
    TSetupController& Ctl() { return form->Controller(); }
};

// At the window's default size every program is in view, in two columns.
TEST_F(Form, ProgramsListShowsEveryProgramInTwoColumns) {
    ResolveTeacherKey();
    LogInTeacher();
    auto* programs = W<TSetupProgramsBox>("Programs");
    ASSERT_TRUE(programs->isVisible());
    // Pending events and the item layout are flushed before measuring, so the rectangles are
    // final. Two distinct left edges mean two columns, and every rectangle must lie inside the
    // viewport.
    QApplication::processEvents();
    programs->doItemsLayout();
    ASSERT_EQ(programs->count(), 8);
    const QRect view = programs->viewport()->rect();
    std::set<int> columns;
    for (int row = 0; row < programs->count(); ++row) {
        const QRect line = programs->visualItemRect(programs->item(row));
        EXPECT_TRUE(view.contains(line)) << programs->item(row)->text().toStdString();
        columns.insert(line.left());
    }
    EXPECT_EQ(columns.size(), 2u);
    EXPECT_TRUE(view.contains(programs->visualItemRect(programs->item(7))));  // KORVANE SAL
}

// A running installation refreshes the window every second; the memo keeps
// what the person selected until a new line arrives.
TEST_F(Form, RunningMemoKeepsTheSelectionUntilALineIsAdded) {
    form->Forward([&] {
        Ctl().BeginInstallationProgress();
        Ctl().View().memo.SetText("Instalacja KORVANE.\r\nDruga linia.");
    });
    // Characters 0 to 10 are selected by hand after the memo text is set.
    auto* memo = W<QPlainTextEdit>("ResultMemo");
    QTextCursor selection = memo->textCursor();
    selection.setPosition(0);
    selection.setPosition(10, QTextCursor::KeepAnchor);
    memo->setTextCursor(selection);

    // A timer tick and an update that only repeats cleanup-old add no line, so the selection must
    // survive both.
    form->Forward([&] { Ctl().ProgressTimerTimer(); });
    form->Forward([&] {
        Ctl().ApplyLiveProgress(R"({"stage":"manifest","status":"START","steps":{"cleanup-old":"OK"}})");
    });
    EXPECT_TRUE(memo->textCursor().hasSelection());
    EXPECT_EQ(memo->textCursor().selectionStart(), 0);
    EXPECT_EQ(memo->textCursor().selectionEnd(), 10);

    // A new manifest step adds a line. The selection goes and the cursor moves to the end, which
    // is characterCount minus one because the document counts a closing paragraph separator.
    form->Forward([&] {
        Ctl().ApplyLiveProgress(R"({"stage":"manifest","status":"START","steps":{"manifest":"START"}})");
    });
    EXPECT_FALSE(memo->textCursor().hasSelection());
    EXPECT_EQ(memo->textCursor().position(), memo->document()->characterCount() - 1);
}

TEST_F(Form, LoginShowsItsFieldsAndThenTheProgramsList) {
    EXPECT_EQ(form->windowTitle().toStdString(), "KORVANE SETUP 0.9.9 — build 17");
    // Tracks visibility through the steps: the login fields and list are hidden at start, the
    // login fields appear after resolution, and eight programs with the install caption appear
    // after login.
    EXPECT_FALSE(W<QLineEdit>("AuthLogin")->isVisible());
    EXPECT_FALSE(W<QWidget>("Programs")->isVisible());
    EXPECT_EQ(W<QPushButton>("InstallButton")->text().toStdString(), "Dalej");

    ResolveTeacherKey();
    EXPECT_TRUE(W<QLineEdit>("AuthLogin")->isVisible());
    EXPECT_EQ(W<QLabel>("AuthLoginLabel")->text().toStdString(), "Login nauczyciela");
    EXPECT_EQ(W<QLabel>("AccessStatus")->text().toStdString(),
              "Szkoła ma działającą instalację — zaloguj się jako nauczyciel");

    LogInTeacher();
    auto* programs = W<TSetupProgramsBox>("Programs");
    EXPECT_TRUE(programs->isVisible());
    EXPECT_EQ(programs->count(), 8);
    EXPECT_EQ(programs->item(1)->text().toStdString(), "KORVANE TCR");
    EXPECT_EQ(W<QPushButton>("InstallButton")->text().toStdString(), "Zainstaluj wybrane programy");
    EXPECT_EQ(W<QLabel>("Heading")->text().toStdString(), "Zainstaluj programy");

    // The space key ticks the current line through the controller.
    programs->setCurrentRow(5);
    // A key press with text " " goes straight to the list. The tick lands in the controller's
    // view, and programIndex follows the current row.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(programs, &space);
    EXPECT_TRUE(Ctl().View().programList.items[5].checked);
    EXPECT_EQ(Ctl().View().programIndex, 5);
}

TEST_F(Form, ProgramLinesCarryTheirPictures) {
    const Json release = Release(), components = AllComponents();
    // The list is filled and bound without any login, then shown at 500×400 and grabbed.
    Ctl().FillPrograms(ParseReleaseInfo(&release), ParseNameList(&components));
    form->Bind();
    auto* programs = W<TSetupProgramsBox>("Programs");
    programs->setVisible(true);
    programs->resize(500, 400);
    const QImage image = programs->grab().toImage();
    const QRect line = programs->visualItemRect(programs->item(0));
    const QRect check = TSetupProgramsBox::CheckRect(line);
    // The picture square starts after the check mark; it is not plain background.
    QSet<QRgb> colors;
    // Samples one pixel row at the line's vertical centre, starting 10 px right of the check box
    // and spanning line.height() - 12 px, so a 40 px line gives 28 samples. More than three
    // colours means a picture rather than a flat fill.
    for (int x = check.right() + 10; x < check.right() + 10 + line.height() - 12; ++x) {
        colors.insert(image.pixel(x, line.center().y()));
    }
    EXPECT_GT(colors.size(), 3);
}

TEST_F(Form, MapBoxPaintsTheMap) {
    auto* map = W<QWidget>("SystemMap");
    // The map has a fixed 300×430 size, and its top-left corner is in the background colour.
    EXPECT_EQ(map->size(), QSize(300, 430));
    const QImage image = map->grab().toImage();
    EXPECT_EQ(QColor(image.pixel(2, 2)), QColor("#070E18"));
    EXPECT_NE(QColor(image.pixel(150, 40)), QColor("#070E18"));  // the central server's box
}

TEST_F(Form, ProgressCaptionShowsTheElapsedTime) {
    form->Forward([&] { Ctl().BeginInstallationProgress(); });
    // 3725 seconds is 62 minutes 5 seconds. The caption ends in 62:05, so minutes do not roll over
    // into hours.
    clock.Advance(std::chrono::seconds(3725));
    form->Forward([&] { Ctl().ProgressTimerTimer(); });
    auto* caption = W<QLabel>("ProgressCaption");
    EXPECT_TRUE(caption->isVisible());
    EXPECT_TRUE(caption->text().endsWith("62:05")) << caption->text().toStdString();
    // While progress runs, the close button is disabled and close() is refused. Ending it with
    // true lets the window close.
    EXPECT_FALSE(W<QPushButton>("CloseButton")->isEnabled());
    EXPECT_FALSE(form->close());
    form->Forward([&] { Ctl().EndInstallationProgress(true); });
    EXPECT_TRUE(form->close());
}

TEST_F(Form, ClosingIsRefusedDuringAKeyResolution) {
    // With the resolution deferred, closing is refused and the key field stays locked until the
    // queued task runs.
    tasks.defer = true;
    Type("Code", kKey25);
    Click("InstallButton");
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(W<QLineEdit>("Code")->isEnabled());
    form->Forward([&] { tasks.RunPending(); });
    EXPECT_TRUE(W<QLineEdit>("Code")->isEnabled());
    EXPECT_TRUE(form->close());
}

TEST_F(Form, EyeButtonShowsTheFieldsWhileHovered) {
    Type("Code", kKey25);
    Click("InstallButton");
    auto* eye = W<QWidget>("RevealCredentials");
    auto* secret = W<QLineEdit>("AuthSecret");
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    QEvent enter(QEvent::Enter);
    // Entering the eye shows the secret and the key in plain text; leaving it hides the secret
    // again.
    QApplication::sendEvent(eye, &enter);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(W<QLineEdit>("Code")->echoMode(), QLineEdit::Normal);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(eye, &leave);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
}

TEST_F(Form, LeftColumnNeedsTheWideWindow) {
    // At width 1000 the left column is hidden in both the widgets and the view. At 1100 it shows,
    // and the heading's container starts at x 358.
    form->resize(1000, 800);
    EXPECT_FALSE(W<QWidget>("LeftColumn")->isVisible());
    EXPECT_FALSE(Ctl().View().leftColumnShown);
    form->resize(1100, 800);
    EXPECT_TRUE(W<QWidget>("LeftColumn")->isVisible());
    EXPECT_EQ(W<QWidget>("Heading")->parentWidget()->x(), 358);
}

TEST_F(Form, CopyButtonCopiesTheMemo) {
    Click("CopyMemoButton");
    EXPECT_EQ(prompts.copied, Ctl().View().memo.Text());
}

TEST_F(Form, OnyxUpdateButtonShowsTheOfferAndApprovesIt) {
    // The single offer item supplies version and build for the caption. The tooltip puts the
    // school name before a fixed sentence, joined by CR LF. Clicking records one ONYX run whose
    // action is approve.
    const Json offer{{"available", true},
                     {"items", Json::array({Json{{"version", "2.4.1"}, {"build", 57}}})},
                     {"school_name", "SP 7"}};
    form->Forward([&] { Ctl().ApplyOnyxUpdateOffer(offer); });
    auto* button = W<QPushButton>("OnyxUpdateButton");
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text().toStdString(), "Aktualizuj ONYX — 2.4.1 · build 57");
    EXPECT_EQ(button->toolTip().toStdString(),
              "SP 7\r\nUdostępnij aktualizację zarejestrowanym tabletom, także obecnie wyłączonym.");
    Click("OnyxUpdateButton");
    ASSERT_EQ(onyxRuns.size(), 1u);
    EXPECT_EQ(JsonString(*TryParseJson(onyxRuns[0].auth), "action"), "approve");
}

TEST(WizardScreenshots, WritesOneReadableImagePerState) {
    EnsureWidgetApplication();
    const auto folder = std::filesystem::path(::testing::TempDir()) / "setup-screenshots";
    std::filesystem::remove_all(folder);
    const auto files = WriteWizardScreenshots(folder, "0.9.9 — build 17");
    // Expects 23 distinct files, each found by a two-digit prefix from "%02d-" (state 7 gives
    // "07-", which fits the 8-byte buffer), and each loading as an image at least 300 px wide.
    ASSERT_EQ(files.size(), 23u);  // the wizard's 14, the tablets window's 6, the station window's 3
    std::set<std::filesystem::path> names(files.begin(), files.end());
    EXPECT_EQ(names.size(), files.size());
    for (int state = 1; state <= 23; ++state) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%02d-", state);
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& file) {
            return file.filename().string().rfind(prefix, 0) == 0;
        })) << prefix;
    }
    for (const auto& file : files) {
        const QImage image(QString::fromStdString(file.string()));
        EXPECT_FALSE(image.isNull()) << file;
        EXPECT_GE(image.width(), 300) << file;  // the kiosk PIN dialog is the smallest
    }
}

}  // namespace
}  // namespace korvane::test
