/*
 * Fixed-size Qt dialog that carries out a program update. On first show it runs RunProgramUpdate
 * on a thread-pool thread, passing seams for the caller socket, the worker and the log. That
 * thread then blocks while ApplyResult runs on the GUI thread. ApplyResult applies the result,
 * shows any warning or notice, may restart the program and ends the event loop. Closing is refused
 * until the result has been applied, and on headless platforms box texts go to standard error.
 */
#include "update/qt/uProgramUpdateForm.h"

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "update/uProgramUpdateWorker.h"
#include "worker/uSetupStartupLog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QThreadPool>

#include <filesystem>
#include <iostream>

namespace korvane::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBoxCaption = "KORVANE SETUP";

// Converts with an explicit length, since a string_view need not be null-terminated.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Offscreen nobody could answer a box: its text goes to the standard error.
bool Headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

void Box(QMessageBox::Icon icon, const std::string& text) {
    if (Headless()) {
        std::cerr << text << '\n';
        return;
    }
    QMessageBox box(icon, kBoxCaption, Q(text), QMessageBox::Ok);
    box.exec();
}

// symlink_status lets the marker count even as a dangling link. An error reading the status leaves
// an unknown status, which counts as no transaction.
bool TransactionOpen(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(folder / ".korvane-transaction", ec));
}

void Log(std::string_view stage, std::string_view detail) { WriteStartupLog(stage, detail); }

}  // namespace

TProgramUpdateForm::TProgramUpdateForm(std::vector<std::string> args) : FArgs(std::move(args)) {
    setWindowTitle(Q(kCaption));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint);
    setFixedSize(560, 110);
    QFont font("Segoe UI");
    setFont(font);
    Status = new QLabel(Q(kInitialStatus), this);
    Status->setGeometry(20, 20, 520, 70);
    Status->setWordWrap(true);
    Status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Without a primary screen, the window keeps its default position.
        move(screen->availableGeometry().center() - rect().center());
    }
}

void TProgramUpdateForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FormShow();
}

void TProgramUpdateForm::closeEvent(QCloseEvent* event) {
    // The window stays until the result was applied.
    if (!Finished) {
        event->ignore();
        return;
    }
    event->accept();
}

void TProgramUpdateForm::FormShow() {
    // showEvent fires each time the window is shown; the flag makes the update run only once.
    if (Started) return;
    Started = true;
    // The arguments are copied into the task so it owns them.
    const std::vector<std::string> args = FArgs;
    QThreadPool::globalInstance()->start([this, args] {
        TProgramUpdateSeams seams;
        seams.openCaller = [](int pid, std::string_view eventName) {
            return OpenUpdateCaller(pid, UpdateEventSocket(platform::GetKnownFolders().runtime, eventName));
        };
        seams.runWorker = [](const fs::path& target, TWorkerRun run) { return RunProgramUpdateWorker(target, run); };
        seams.log = Log;
        TProgramUpdateResult result = RunProgramUpdate(args, seams);
        // The blocking connection keeps the pool thread waiting until ApplyResult is done. `this`
        // stays valid because the form lives until QApplication::exec returns, which happens only
        // after ApplyResult calls exit.
        QMetaObject::invokeMethod(this, [this, result] { ApplyResult(result); }, Qt::BlockingQueuedConnection);
    });
}

void TProgramUpdateForm::ApplyResult(const TProgramUpdateResult& result) {
    TProgramUpdateApplySeams seams;
    seams.runWorker = [](const fs::path& target, TWorkerRun run) { return RunProgramUpdateWorker(target, run); };
    seams.log = Log;
    seams.transactionOpen = TransactionOpen;
    const TProgramUpdateEnd end = ApplyProgramUpdate(result, FArgs, seams);

    // Set before any box appears, so the window can already be closed while a box is open.
    Finished = true;
    Status->setText(Q(end.status));
    if (!end.warning.empty()) Box(QMessageBox::Warning, end.warning);
    if (!end.program.empty() || !FArgs.empty()) {
        // Without a program from the result, the target is FArgs[1] made absolute, or the absolute
        // form of "" when fewer than two arguments were passed.
        const fs::path target = end.program.empty() ? fs::absolute(FArgs.size() > 1 ? FArgs[1] : "") : end.program;
        // The notice box appears only when RecordUpdateNotice reports the notice as fresh and the
        // result asks for it to be shown.
        const bool fresh = RecordUpdateNotice(NoticeFile(platform::GetKnownFolders().localAppData, target), end.notice);
        if (fresh && end.showNotice) Box(QMessageBox::Information, end.notice);
    }
    if (end.restart) {
        try {
            platform::ProcessStart start;
            start.program = end.program;
            start.args = end.restartArgs;
            platform::Process::Start(start);
        } catch (const std::exception& error) {
            // A failed restart is reported in a box, and the event loop still ends just after.
            Box(QMessageBox::Critical, std::string("Nie udało się ponownie uruchomić programu: ") + error.what());
        }
    }
    QApplication::exit(0);
}

int RunProgramUpdateWindow(const std::vector<std::string>& args) {
    TProgramUpdateForm form(args);
    form.show();
    QApplication::exec();
    return 0;  // the result was applied; the program decides nothing by this code
}

}  // namespace korvane::update
