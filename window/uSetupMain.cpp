/*
 * Builds the setup window, copies the controller's view model into its widgets and sends every
 * user action back to that controller. Build creates the widgets and timers, and Wire connects
 * each signal to one controller handler through Forward. Bind then pushes the whole view into the
 * widgets, and it is written so it can run after every step without undoing the person's typing,
 * caret or focus. TQtTasks runs background work on the global thread pool and brings its results
 * back to the form's thread before calling Bind. TQtPrompts shows modal dialogs. On the offscreen
 * or minimal platforms it prints to stderr and returns fixed answers instead.
 */
#include "window/uSetupMain.h"

#include "common/Encoding.h"
#include "onyx/qt/uSetupOnyx.h"
#include "platform/Clock.h"
#include "window/uSetupDatabasePassword.h"
#include "window/uSetupMapBox.h"
#include "window/uSetupProgramsBox.h"
#include "window/uSetupScale.h"
#include "window/uSetupRestore.h"
#include "window/uSetupTexts.h"
#include "window/uSetupUpgradeApproval.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <iostream>

namespace korvane {
namespace {

// Starting size of the window. showEvent may shrink it to fit the screen.
constexpr int kDesignWidth = 1180;
constexpr int kDesignHeight = 820;
// Width of the left column in 96-dpi units. Arrange scales it to the actual dpi.
constexpr int kLeftColumnWidth = 340;
constexpr const char* kLeftBackground = "#070E18";
constexpr const char* kButtonStyle = "padding: 6px 16px;";

// Passes the size explicitly, so the view need not end with a terminator.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// These two Qt platform plugins have no screen, so every prompt below falls back to stderr or to a
// default answer.
bool Headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

// Any value not handled in the switch falls through to the palette's normal text colour.
QColor ColorOf(TTextColor color) {
    switch (color) {
        case TTextColor::Green: return QColor(0x10, 0x7C, 0x10);
        case TTextColor::DarkRed: return QColor(0x8B, 0x00, 0x00);
        case TTextColor::Normal: break;
    }
    return QApplication::palette().color(QPalette::WindowText);
}

// Sets both roles: WindowText colours labels and Text colours the text edits, so one call serves
// either kind of widget.
void Paint(QWidget* widget, TTextColor color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, ColorOf(color));
    palette.setColor(QPalette::Text, ColorOf(color));
    widget->setPalette(palette);
}

// Visibility is checked against the parent rather than with isVisible(), so a widget inside a
// hidden parent is not toggled again on every refresh. Enabled state and tooltip are written each
// time.
void Apply(QWidget* widget, const TControl& control) {
    if (widget->isVisibleTo(widget->parentWidget()) != control.visible) widget->setVisible(control.visible);
    widget->setEnabled(control.enabled);
    widget->setToolTip(Q(control.hint));
}

// Works for any widget with text()/setText(). The text is replaced only when it differs, so an
// unchanged caption causes no relayout.
template <class W>
void ApplyText(W* widget, const TControl& control) {
    Apply(widget, control);
    if (widget->text() != Q(control.caption)) widget->setText(Q(control.caption));
}

// The blocker keeps the edit's own signals quiet while the model's text is written back, and the
// echo mode hides all three fields unless reveal is on.
void ApplyEdit(QLineEdit* edit, const TControl& control, std::string_view text, bool revealed) {
    Apply(edit, control);
    const QSignalBlocker block(edit);
    if (edit->text() != Q(text)) edit->setText(Q(text));
    edit->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
}

// Replacing the text puts the caret at the start; otherwise the caret is
// moved only when the rules asked for it (`caretMoves` changed), so the
// refresh of every timer tick keeps the person's place and selection.
void ApplyMemo(QPlainTextEdit* memo, const std::string& text, TTextColor color, TCaret caret, bool moveCaret) {
    // The document keeps line breaks as LF: compared with CR LF, every
    // refresh would look like new text and drop the selection.
    QString shown = Q(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // An unchanged memo keeps its scroll position and selection.
    const bool replaced = memo->toPlainText() != shown;
    if (replaced) memo->setPlainText(shown);
    Paint(memo, color);
    if (!replaced && !moveCaret) return;
    // Top suits text read from the start; otherwise the caret goes to the end, where the newest
    // lines are.
    memo->moveCursor(caret == TCaret::Top ? QTextCursor::Start : QTextCursor::End);
    memo->ensureCursorVisible();
}

// QTimer::start on a running timer restarts its countdown. Bind runs often, so starting it
// unconditionally would keep pushing back, for example, the 15-second retry.
void SetTimer(QTimer* timer, bool active) {
    if (active && !timer->isActive()) timer->start();
    if (!active && timer->isActive()) timer->stop();
}

// The eye symbol of the reveal button, drawn so that no font must carry it.
QIcon EyeIcon() {
    // Draws a 32×32 icon on a transparent pixmap. Two quadratic curves from (3,16) to (29,16),
    // bent through (16,3) and (16,29), make the outline, and a filled circle of radius 4.5 at the
    // centre is the pupil.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x30, 0x40, 0x50), 2.5));
    QPainterPath eye;
    eye.moveTo(3, 16);
    eye.quadTo(16, 3, 29, 16);
    eye.quadTo(16, 29, 3, 16);
    painter.drawPath(eye);
    painter.setBrush(QColor(0x30, 0x40, 0x50));
    painter.drawEllipse(QPointF(16, 16), 4.5, 4.5);
    return QIcon(pixmap);
}

// Run hands work to the global thread pool. Sync applies a result on the form's thread and then
// refreshes the widgets with Bind.
class TQtTasks : public TSetupTasks {
public:
    explicit TQtTasks(TSetupForm* form) : FForm(form) {}
    void Run(std::function<void()> work) override { QThreadPool::globalInstance()->start(std::move(work)); }
    void Sync(std::function<void()> apply) override {
        // Capturing apply by reference works because Sync does not return before step has
        // finished, in either branch below.
        auto step = [this, &apply] {
            apply();
            FForm->Bind();
        };
        // A blocking queued call from the form's own thread would wait on itself forever, so that
        // case runs step directly.
        if (QThread::currentThread() == FForm->thread()) {
            step();
        } else {
            QMetaObject::invokeMethod(FForm, step, Qt::BlockingQueuedConnection);
        }
    }

private:
    TSetupForm* FForm;
};

// Every dialog is parented to the form. Without a screen, each method returns a fixed answer
// instead of asking.
class TQtPrompts : public TSetupPrompts {
public:
    explicit TQtPrompts(TSetupForm* form) : FForm(form) {}

    TAnswer Ask(const std::string& text, bool withCancel, TAnswer defaultAnswer) override {
        // Headless: the question goes to stderr and the caller's default stands as the answer.
        if (Headless()) return Report(text, defaultAnswer);
        QMessageBox box(QMessageBox::Question, Q(texts::kCaptionPrefix).trimmed(), Q(text),
                        QMessageBox::Yes | QMessageBox::No | (withCancel ? QMessageBox::Cancel : QMessageBox::NoButton),
                        FForm);
        box.setDefaultButton(ButtonOf(defaultAnswer));
        const int result = box.exec();
        // Any result other than Yes or No, such as closing the box, counts as Cancel.
        return result == QMessageBox::Yes ? TAnswer::Yes : result == QMessageBox::No ? TAnswer::No : TAnswer::Cancel;
    }
    bool ClosePrograms(const std::string& message) override {
        // Headless answers No, so the programs are not closed.
        if (Headless()) return Report(message, TAnswer::No) == TAnswer::Yes;
        return QMessageBox::warning(FForm, Q(texts::kCaptionPrefix).trimmed(), Q(message),
                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    }
    bool ApproveUpgrade(const std::string& schoolName, const std::string& rspo, SecretText& authentication,
                        bool restore) override {
        // Without a screen the upgrade is never approved, and authentication is left as it was.
        if (Headless()) return false;
        return TSetupUpgradeApproval::Execute(FForm, schoolName, rspo, authentication, restore);
    }
    SecretText DatabasePassword(const std::string& message) override {
        // Headless returns an empty SecretText.
        if (Headless()) return {};
        return TSetupDatabasePassword::Execute(FForm, message);
    }
    std::optional<std::string> ChooseRestore(const std::string& returnInfo) override {
        if (Headless()) return std::nullopt;
        // returnInfo must parse as a JSON object. Anything else means there is nothing to choose
        // from, and the result is nullopt.
        const auto point = TryParseJson(returnInfo);
        if (!point || !point->is_object()) return std::nullopt;
        try {
            // The local clock offset is passed so the restore dialog can show times in local time.
            return TSetupRestore::Execute(FForm, *point, platform::SystemClock().Now().offset);
        } catch (const std::exception& error) {
            // An exception from the dialog is shown to the person and treated like a cancelled
            // choice.
            QMessageBox::warning(FForm, Q(texts::kCaptionPrefix).trimmed(), Q(error.what()));
            return std::nullopt;
        }
    }
    void OpenOnyx() override {
        if (Headless()) {
            Report("Okno tabletów wymaga ekranu.", TAnswer::No);
            return;
        }
        // Modal Onyx dialog, filled with the school and operator data before it opens.
        onyx::TOnyxSetupForm form(FForm);
        ConfigureOnyxWindow(form, FForm->Controller());
        form.exec();
    }
    void CopyToClipboard(const std::string& text) override { QGuiApplication::clipboard()->setText(Q(text)); }
    void Terminate() override { QCoreApplication::quit(); }

private:
    // Headless fallback: writes the text to stderr and returns the answer it was given.
    static TAnswer Report(const std::string& text, TAnswer answer) {
        std::cerr << text << '\n';
        return answer;
    }
    // Any answer other than Yes or No maps to Cancel.
    static QMessageBox::StandardButton ButtonOf(TAnswer answer) {
        return answer == TAnswer::Yes ? QMessageBox::Yes : answer == TAnswer::No ? QMessageBox::No : QMessageBox::Cancel;
    }
    TSetupForm* FForm;
};

}  // namespace

// Hands the Onyx dialog the school identity, the operator login and the release. The password is
// copied to a plain string only for the ConfigureSchool call, and Cleanse is applied to that copy
// right after.
void ConfigureOnyxWindow(onyx::TOnyxSetupForm& form, const TSetupController& controller) {
    const TSetupState& state = controller.State();
    TOnyxOperatorLogin login = OnyxOperatorLogin(controller.View());
    std::string password(login.password.View());
    form.ConfigureSchool(state.FOnyxServerId, state.FSchoolRspo, state.FSchoolName, login.login, password,
                         state.FReleaseVersion);
    Cleanse(password);
}

// A null prompts or tasks pointer makes the form create and own the Qt implementation. The
// controller initializer dereferences FOwnTasks and FOwnPrompts, so both must be constructed
// before FController. Build must come before Wire, which connects to the widgets Build creates.
// resize comes last and leads to Arrange through resizeEvent.
TSetupForm::TSetupForm(TSetupBackend backend, TSetupPrompts* prompts, TSetupTasks* tasks, QWidget* parent)
    : QWidget(parent),
      FOwnPrompts(prompts ? nullptr : std::make_unique<TQtPrompts>(this)),
      FOwnTasks(tasks ? nullptr : std::make_unique<TQtTasks>(this)),
      FController(std::move(backend), tasks ? *tasks : *FOwnTasks, prompts ? *prompts : *FOwnPrompts) {
    setObjectName("SetupForm");
    Build();
    Wire();
    resize(kDesignWidth, kDesignHeight);
}

TSetupForm::~TSetupForm() = default;

void TSetupForm::Build() {
    // Fixed pixel size, so text does not follow the system point-size scaling. Layout scaling is
    // done by Arrange.
    QFont base("Segoe UI");
    base.setPixelSize(14);
    setFont(base);
    QFont bold = base;
    bold.setBold(true);

    // Left column: brand, the map and its two lines.
    FLeft = new QFrame(this);
    FLeft->setObjectName("LeftColumn");
    FLeft->setAutoFillBackground(true);
    QPalette dark = FLeft->palette();
    dark.setColor(QPalette::Window, QColor(kLeftBackground));
    dark.setColor(QPalette::WindowText, QColor(0xEA, 0xF3, 0xFA));
    FLeft->setPalette(dark);
    FBrand = new QLabel(FLeft);
    FBrand->setObjectName("Brand");
    QFont brand = bold;
    brand.setPixelSize(30);
    FBrand->setFont(brand);
    FMapCaption = new QLabel(FLeft);
    FMapCaption->setObjectName("MapCaption");
    // The map box draws the controller's map state. Bind only asks it to repaint.
    FSystemMap = new TSetupMapBox(FController.State().FMap, FLeft);
    // Fixed 300×430 size, so the left column does not reflow as map contents change.
    FSystemMap->setFixedSize(300, 430);
    FMapStatus = new QLabel(FLeft);
    FMapStatus->setObjectName("MapStatus");
    QFont status = bold;
    status.setPixelSize(17);
    FMapStatus->setFont(status);
    FMapStatus->setWordWrap(true);
    FMapDetail = new QLabel(FLeft);
    FMapDetail->setObjectName("MapDetail");
    FMapDetail->setWordWrap(true);
    auto* left = new QVBoxLayout(FLeft);
    left->setContentsMargins(20, 22, 20, 20);
    left->setSpacing(10);
    left->addWidget(FBrand);
    left->addWidget(FMapCaption);
    left->addWidget(FSystemMap);
    left->addWidget(FMapStatus);
    left->addWidget(FMapDetail);
    left->addStretch();

    // Work area.
    FWork = new QWidget(this);
    auto* work = new QVBoxLayout(FWork);
    work->setContentsMargins(0, 20, 24, 14);
    work->setSpacing(8);

    FHeading = new QLabel(FWork);
    FHeading->setObjectName("Heading");
    QFont heading = bold;
    heading.setPixelSize(24);
    FHeading->setFont(heading);
    FNotice = new QLabel(FWork);
    FNotice->setObjectName("Notice");
    FNotice->setWordWrap(true);
    FSetupUpdateButton = new QPushButton(FWork);
    FSetupUpdateButton->setObjectName("SetupUpdateButton");
    auto* top = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(FHeading);
    titles->addWidget(FNotice);
    top->addLayout(titles, 1);
    top->addWidget(FSetupUpdateButton, 0, Qt::AlignTop);
    work->addLayout(top);

    FIntroChannelLabel = new QLabel(FWork);
    FIntroChannelLabel->setObjectName("IntroChannelLabel");
    FReleaseValue = new QLabel(FWork);
    FReleaseValue->setObjectName("ReleaseValue");
    FReleaseValue->setFont(bold);
    auto* release = new QHBoxLayout;
    release->addWidget(FIntroChannelLabel);
    release->addWidget(FReleaseValue, 1);
    work->addLayout(release);

    FAuthGroup = new QGroupBox(FWork);
    FAuthGroup->setObjectName("AuthGroup");
    FCodeLabel = new QLabel(FAuthGroup);
    FCodeLabel->setObjectName("CodeLabel");
    FCode = new QLineEdit(FAuthGroup);
    FCode->setObjectName("Code");
    // Length caps on the three credential fields: 128 for the code, 320 for the login, 128 for the
    // secret.
    FCode->setMaxLength(128);
    FAuthLoginLabel = new QLabel(FAuthGroup);
    FAuthLoginLabel->setObjectName("AuthLoginLabel");
    FAuthLogin = new QLineEdit(FAuthGroup);
    FAuthLogin->setObjectName("AuthLogin");
    FAuthLogin->setMaxLength(320);
    FAuthSecretLabel = new QLabel(FAuthGroup);
    FAuthSecretLabel->setObjectName("AuthSecretLabel");
    FAuthSecret = new QLineEdit(FAuthGroup);
    FAuthSecret->setObjectName("AuthSecret");
    FAuthSecret->setMaxLength(128);
    FRevealCredentials = new QToolButton(FAuthGroup);
    FRevealCredentials->setObjectName("RevealCredentials");
    FRevealCredentials->setIcon(EyeIcon());
    FRevealCredentials->setAutoRaise(true);
    FRevealCredentials->setToolTip(Q("Pokaż wpisane dane"));
    auto* auth = new QGridLayout(FAuthGroup);
    auth->setColumnMinimumWidth(0, 170);
    auth->addWidget(FCodeLabel, 0, 0);
    auth->addWidget(FCode, 0, 1);
    // The reveal button spans all three rows of the third column, centred vertically.
    auth->addWidget(FRevealCredentials, 0, 2, 3, 1, Qt::AlignVCenter);
    auth->addWidget(FAuthLoginLabel, 1, 0);
    auth->addWidget(FAuthLogin, 1, 1);
    auth->addWidget(FAuthSecretLabel, 2, 0);
    auth->addWidget(FAuthSecret, 2, 1);
    work->addWidget(FAuthGroup);

    FAccessStatus = new QLabel(FWork);
    FAccessStatus->setObjectName("AccessStatus");
    FAccessStatus->setFont(status);
    FAccessStatus->setWordWrap(true);
    work->addWidget(FAccessStatus);

    FResultMemo = new QPlainTextEdit(FWork);
    FResultMemo->setObjectName("ResultMemo");
    FResultMemo->setReadOnly(true);
    FResultMemo->setMinimumHeight(120);
    FCopyMemoButton = new QPushButton(FWork);
    FCopyMemoButton->setObjectName("CopyMemoButton");
    auto* memo = new QVBoxLayout;
    memo->setSpacing(4);
    memo->addWidget(FResultMemo, 1);
    memo->addWidget(FCopyMemoButton, 0, Qt::AlignRight);
    // Stretch factors 2, 3 and 4 for the memo, the program list and the server choice split any
    // extra height between them.
    work->addLayout(memo, 2);

    FRecoverCheck = new QCheckBox(FWork);
    FRecoverCheck->setObjectName("RecoverCheck");
    work->addWidget(FRecoverCheck);

    FUpgradeButton = new QPushButton(FWork);
    FUpgradeButton->setObjectName("UpgradeButton");
    FReturnButton = new QPushButton(FWork);
    FReturnButton->setObjectName("ReturnButton");
    FOnyxUpdateButton = new QPushButton(FWork);
    FOnyxUpdateButton->setObjectName("OnyxUpdateButton");
    auto* school = new QHBoxLayout;
    school->addWidget(FUpgradeButton);
    school->addWidget(FReturnButton);
    school->addWidget(FOnyxUpdateButton);
    school->addStretch();
    work->addLayout(school);

    FPrograms = new TSetupProgramsBox(FWork);
    FPrograms->setMinimumHeight(160);
    work->addWidget(FPrograms, 3);
    FLaunchButton = new QPushButton(FWork);
    FLaunchButton->setObjectName("LaunchButton");
    FOnyxButton = new QPushButton(FWork);
    FOnyxButton->setObjectName("OnyxButton");
    auto* launch = new QHBoxLayout;
    launch->addWidget(FLaunchButton);
    launch->addWidget(FOnyxButton);
    launch->addStretch();
    work->addLayout(launch);

    FServerChoice = new QGroupBox(FWork);
    FServerChoice->setObjectName("ServerChoice");
    FServerMeaning = new QLabel(FServerChoice);
    FServerMeaning->setObjectName("ServerMeaning");
    FServerWarning = new QLabel(FServerChoice);
    FServerWarning->setObjectName("ServerWarning");
    FServerAdvice = new QLabel(FServerChoice);
    FServerAdvice->setObjectName("ServerAdvice");
    for (QLabel* label : {FServerMeaning, FServerWarning, FServerAdvice}) label->setWordWrap(true);
    FServerWarning->setFont(bold);
    FServerConfirm = new QCheckBox(FServerChoice);
    FServerConfirm->setObjectName("ServerConfirm");
    FPreflightMemo = new QPlainTextEdit(FServerChoice);
    FPreflightMemo->setObjectName("PreflightMemo");
    FPreflightMemo->setReadOnly(true);
    auto* server = new QVBoxLayout(FServerChoice);
    server->addWidget(FServerMeaning);
    server->addWidget(FServerWarning);
    server->addWidget(FServerAdvice);
    server->addWidget(FServerConfirm);
    server->addWidget(FPreflightMemo, 1);
    work->addWidget(FServerChoice, 4);

    // Bottom bar.
    FCloseButton = new QPushButton(FWork);
    FCloseButton->setObjectName("CloseButton");
    FProgressCaption = new QLabel(FWork);
    FProgressCaption->setObjectName("ProgressCaption");
    FProgressCaption->setFont(bold);
    FInstallProgress = new QProgressBar(FWork);
    FInstallProgress->setObjectName("InstallProgress");
    FInstallProgress->setTextVisible(false);
    FInstallProgress->setMaximumHeight(12);
    FServerContinue = new QPushButton(FWork);
    FServerContinue->setObjectName("ServerContinue");
    FInstallButton = new QPushButton(FWork);
    FInstallButton->setObjectName("InstallButton");
    FInstallButton->setFont(bold);
    FInstallButton->setMinimumWidth(220);
    for (QPushButton* button : {FServerContinue, FInstallButton, FCloseButton}) button->setMinimumHeight(36);
    auto* progress = new QVBoxLayout;
    progress->setSpacing(4);
    progress->addWidget(FProgressCaption);
    progress->addWidget(FInstallProgress);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(FCloseButton);
    bottom->addLayout(progress, 1);
    bottom->addWidget(FServerContinue);
    bottom->addWidget(FInstallButton);
    work->addLayout(bottom);

    // Buttons get room around their captions; the style sheet stays on each
    // button so that the palettes of the other widgets are left alone.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setStyleSheet(kButtonStyle);

    // All three timers start stopped. Bind starts and stops them from the view's flags. Intervals
    // are 1 s for progress, 15 s for connection retry and 30 s for program sync retry.
    FProgressTimer = new QTimer(this);
    FProgressTimer->setInterval(1000);
    FConnectionRetry = new QTimer(this);
    FConnectionRetry->setInterval(15000);
    FProgramSyncRetry = new QTimer(this);
    FProgramSyncRetry->setInterval(30000);
}

// Each control is connected to exactly one controller handler, and each call goes through Forward.
void TSetupForm::Wire() {
    auto& c = FController;
    connect(FCode, &QLineEdit::textEdited, this, [this, &c](const QString& text) {
        Forward([&] { c.CodeChange(text.toStdString()); });
    });
    connect(FAuthLogin, &QLineEdit::textEdited, this, [this, &c](const QString& text) {
        Forward([&] { c.LoginChange(text.toStdString()); });
    });
    connect(FAuthSecret, &QLineEdit::textEdited, this, [this, &c](const QString& text) {
        // The typed secret is wrapped in SecretText at once, before it reaches the controller.
        Forward([&] { c.SecretChange(SecretText(text.toStdString())); });
    });
    for (QLineEdit* edit : {FCode, FAuthLogin, FAuthSecret}) {
        connect(edit, &QLineEdit::returnPressed, this, [this, &c] {
            // Enter in any of the three fields does whatever the current default button does,
            // matching the setDefault calls in Bind.
            Forward([&] { c.View().serverContinueDefault ? c.ServerContinueClick() : c.InstallButtonClick(); });
        });
    }
    connect(FInstallButton, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.InstallButtonClick(); }); });
    connect(FServerContinue, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.ServerContinueClick(); }); });
    connect(FUpgradeButton, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.UpgradeButtonClick(); }); });
    connect(FReturnButton, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.ReturnButtonClick(); }); });
    connect(FOnyxButton, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.OnyxButtonClick(); }); });
    connect(FOnyxUpdateButton, &QPushButton::clicked, this,
            [this, &c] { Forward([&] { c.OnyxUpdateButtonClick(); }); });
    connect(FSetupUpdateButton, &QPushButton::clicked, this,
            [this, &c] { Forward([&] { c.SetupUpdateButtonClick(); }); });
    connect(FCopyMemoButton, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.CopyMemoButtonClick(); }); });
    connect(FLaunchButton, &QPushButton::clicked, this, [this, &c] { Forward([&] { c.LaunchButtonClick(); }); });
    // Goes through close(), so closeEvent can still let the controller refuse.
    connect(FCloseButton, &QPushButton::clicked, this, [this] { close(); });
    // clicked fires only on user action, not on setChecked, so Bind writing the model's value back
    // is not reported as a click.
    connect(FRecoverCheck, &QCheckBox::clicked, this, [this, &c](bool on) { Forward([&] { c.RecoverCheckClick(on); }); });
    connect(FServerConfirm, &QCheckBox::clicked, this,
            [this, &c](bool on) { Forward([&] { c.ServerConfirmClick(on); }); });
    // The program box takes plain callbacks rather than Qt signals.
    FPrograms->onCheck = [this, &c](int index, bool on) { Forward([&] { c.ProgramsClickCheck(index, on); }); };
    FPrograms->onSelect = [this, &c](int index) { Forward([&] { c.ProgramsClick(index); }); };
    connect(FProgressTimer, &QTimer::timeout, this, [this, &c] { Forward([&] { c.ProgressTimerTimer(); }); });
    connect(FConnectionRetry, &QTimer::timeout, this, [this, &c] { Forward([&] { c.ConnectionRetryTimer(); }); });
    connect(FProgramSyncRetry, &QTimer::timeout, this, [this, &c] { Forward([&] { c.ProgramSyncRetryTimer(); }); });
    // Hover over the reveal button is caught in eventFilter.
    FRevealCredentials->installEventFilter(this);
}

void TSetupForm::FormCreate(const std::string& buildIdentity, const std::string& setupChannel) {
    Forward([&] { FController.FormCreate(buildIdentity, setupChannel); });
}

void TSetupForm::StartSelfUpdate(TSetupUpdateRunner update, bool manual) {
    Forward([&] { FController.StartSelfUpdate(std::move(update), manual); });
}

// Copies the whole view into the widgets, comparing before writing where a write would disturb the
// person. Sync calls it after every applied step. The title is left alone when it already begins
// with the caption and carries more after it.
void TSetupForm::Bind() {
    TSetupView& v = FController.View();
    if (windowTitle() != Q(v.caption) && !windowTitle().startsWith(Q(v.caption))) setWindowTitle(Q(v.caption));

    ApplyText(FBrand, v.brand);
    ApplyText(FMapCaption, v.mapCaption);
    ApplyText(FMapStatus, v.mapStatus);
    ApplyText(FMapDetail, v.mapDetail);
    FSystemMap->update();
    ApplyText(FHeading, v.heading);
    ApplyText(FNotice, v.notice);
    ApplyText(FSetupUpdateButton, v.setupUpdateButton);
    ApplyText(FIntroChannelLabel, v.introChannelLabel);
    ApplyText(FReleaseValue, v.releaseValue);
    Apply(FAuthGroup, v.authGroup);
    // QGroupBox has a title rather than text, so its caption is set by hand.
    FAuthGroup->setTitle(Q(v.authGroup.caption));
    ApplyText(FCodeLabel, v.codeLabel);
    ApplyText(FAuthLoginLabel, v.authLoginLabel);
    ApplyText(FAuthSecretLabel, v.authSecretLabel);
    ApplyEdit(FCode, v.code, v.code.caption, v.credentialsRevealed);
    ApplyEdit(FAuthLogin, v.authLogin, v.authLogin.caption, v.credentialsRevealed);
    // The secret field shows the stored secret, not the control's caption.
    ApplyEdit(FAuthSecret, v.authSecret, v.secret.View(), v.credentialsRevealed);
    Apply(FRevealCredentials, v.revealCredentials);
    ApplyText(FAccessStatus, v.accessStatus);
    Paint(FAccessStatus, v.accessStatus.color);
    Apply(FResultMemo, v.resultMemo);
    // caretMoves acts as a counter. For example, when the rules raise it from 3 to 4, this Bind
    // moves the caret once, and the next Bind sees 4 against 4 and leaves the caret where the
    // person put it.
    ApplyMemo(FResultMemo, v.memo.Text(), v.memo.color, v.memo.caret, v.memo.caretMoves != FMemoCaretMoves);
    FMemoCaretMoves = v.memo.caretMoves;
    ApplyText(FCopyMemoButton, v.copyMemoButton);
    {
        // Signals are blocked while the model's checked state is written back.
        const QSignalBlocker block(FRecoverCheck);
        ApplyText(FRecoverCheck, v.recoverCheck);
        FRecoverCheck->setChecked(v.recoverChecked);
    }
    ApplyText(FUpgradeButton, v.upgradeButton);
    ApplyText(FReturnButton, v.returnButton);
    ApplyText(FOnyxUpdateButton, v.onyxUpdateButton);
    Apply(FPrograms, v.programs);
    FPrograms->Show(v.programList, v.programIndex);
    ApplyText(FLaunchButton, v.launchButton);
    ApplyText(FOnyxButton, v.onyxButton);
    Apply(FServerChoice, v.serverChoice);
    FServerChoice->setTitle(Q(v.serverChoice.caption));
    ApplyText(FServerMeaning, v.serverMeaning);
    ApplyText(FServerWarning, v.serverWarning);
    ApplyText(FServerAdvice, v.serverAdvice);
    {
        const QSignalBlocker block(FServerConfirm);
        ApplyText(FServerConfirm, v.serverConfirm);
        FServerConfirm->setChecked(v.serverConfirmChecked);
    }
    // The preflight memo always shows from the top. Its caret moves only when its text changes.
    ApplyMemo(FPreflightMemo, v.preflightMemo.caption, v.preflightMemo.color, TCaret::Top, false);
    ApplyText(FCloseButton, v.closeButton);
    ApplyText(FServerContinue, v.serverContinue);
    ApplyText(FInstallButton, v.installButton);
    // Exactly one of the two buttons is the default, the same one Enter triggers in the fields.
    FServerContinue->setDefault(v.serverContinueDefault);
    FInstallButton->setDefault(!v.serverContinueDefault);
    ApplyText(FProgressCaption, v.progressCaption);
    Paint(FProgressCaption, v.progressCaption.color);
    Apply(FInstallProgress, v.installProgress);
    if (v.progressMarquee) {
        // A 0..0 range turns the bar into a busy indicator.
        FInstallProgress->setRange(0, 0);
    } else {
        FInstallProgress->setRange(0, 100);
        // Otherwise the bar shows full on error, with the red chunk below, and empty otherwise.
        FInstallProgress->setValue(v.progressError ? 100 : 0);
    }
    // An empty sheet removes the red chunk once the error clears.
    FInstallProgress->setStyleSheet(v.progressError ? "QProgressBar::chunk { background: #B00020; }" : "");

    SetTimer(FProgressTimer, v.progressTimer);
    SetTimer(FConnectionRetry, v.connectionRetry);
    SetTimer(FProgramSyncRetry, v.programSyncRetry);

    QWidget* focus = nullptr;
    switch (v.focus) {
        case TFocusTarget::Code: focus = FCode; break;
        case TFocusTarget::Login: focus = FAuthLogin; break;
        case TFocusTarget::Secret: focus = FAuthSecret; break;
        case TFocusTarget::ServerConfirm: focus = FServerConfirm; break;
        case TFocusTarget::InstallButton: focus = FInstallButton; break;
        case TFocusTarget::None: break;
    }
    // The focus request is used once. Clearing it stops later refreshes from pulling focus back,
    // and a disabled target is skipped.
    v.focus = TFocusTarget::None;
    if (focus && focus->isEnabled()) focus->setFocus();
}

void TSetupForm::Arrange() {
    // Falls back to 96 dpi when the reported value is not positive. Sizes are scaled with
    // MulDiv(x, dpi, 96): at 144 dpi the 340-wide column becomes 510 and the 16-pixel margin
    // becomes 24.
    const int dpi = logicalDpiX() > 0 ? logicalDpiX() : 96;
    const bool shown = LeftColumnShown(width(), dpi);
    // The decision is written into the view so the controller sees the same layout the window
    // shows.
    FController.View().leftColumnShown = shown;
    FLeft->setVisible(shown);
    FLeft->setGeometry(0, 0, MulDiv(kLeftColumnWidth, dpi, 96), height());
    const int workLeft = shown ? MulDiv(kWorkAreaLeft, dpi, 96) : MulDiv(16, dpi, 96);
    FWork->setGeometry(workLeft, 0, width() - workLeft, height());
}

void TSetupForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Arrange();
}

// Shrinks the window so its frame fits the screen's available area, then moves it fully inside.
// For example, with a 1366×728 area and 16×39 of frame, the size becomes 1180×689. The std::max
// keeps clamp's lower bound at or below its upper bound when the frame is wider or taller than the
// area.
void TSetupForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QScreen* monitor = screen()) {
        const QRect area = monitor->availableGeometry();
        QRect frame = frameGeometry();
        const QSize extra = frame.size() - size();
        const QSize fit(std::min(width(), area.width() - extra.width()), std::min(height(), area.height() - extra.height()));
        if (fit != size()) resize(fit);
        frame = frameGeometry();
        move(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width())),
             std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height())));
    }
    Arrange();
    // The code field takes focus each time the window is shown.
    FCode->setFocus();
}

// The controller decides whether the window may close, for both the close button and the window
// frame.
void TSetupForm::closeEvent(QCloseEvent* event) {
    if (FController.CloseQuery()) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Credentials stay revealed only while the pointer is over the eye button. The event is still
// passed on to the base filter.
bool TSetupForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FRevealCredentials) {
        if (event->type() == QEvent::Enter) Forward([this] { FController.RevealCredentials(true); });
        if (event->type() == QEvent::Leave) Forward([this] { FController.RevealCredentials(false); });
    }
    return QWidget::eventFilter(watched, event);
}

bool TSetupForm::event(QEvent* event) {
    // Switching to another window hides the credentials, so a Leave event that never arrives
    // cannot leave them shown.
    if (event->type() == QEvent::WindowDeactivate) Forward([this] { FController.RevealCredentials(false); });
    return QWidget::event(event);
}

}  // namespace korvane
