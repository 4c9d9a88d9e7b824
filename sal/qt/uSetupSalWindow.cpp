/*
 * Qt front end of the station setup. Build creates the widgets and routes each click and timer
 * tick into FState, which may answer with a job request. Start runs that request on a TSalSetupJob
 * thread when none is running, then Bind redraws everything from FState. The 150 ms poll timer
 * hands a finished job's result back to FState. FState is used only on the GUI thread; the job
 * thread writes only FResult and FFinished.
 */
#include "sal/qt/uSetupSalWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace korvane::sal {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

SalJobRunner DefaultSalJobRunner(const std::filesystem::path& profile, SalInstaller installer) {
    return [profile, installer = std::move(installer)](const TSalSetupJobRequest& request) {
        return RunSalSetupJob(profile, request, installer);
    };
}

TSalSetupJob::TSalSetupJob(TSalSetupJobRequest request, const SalJobRunner& run)
    : FThread([this, request = std::move(request), run] {
          try {
              FResult = run(request);
          } catch (const std::exception& error) {
              // A thrown error becomes a result carrying the operation and the message. FFinished
              // is still set, so the window collects it.
              FResult = {request.operation, {}, error.what()};
          }
          FFinished = true;
      }) {}

TSalSetupJob::~TSalSetupJob() {
    // Destroying a job blocks until run returns.
    if (FThread.joinable()) FThread.join();
}

TSetupSalWindow::TSetupSalWindow(QWidget* owner, std::string schoolName, SalJobRunner run)
    : QDialog(owner), FSchoolName(std::move(schoolName)), FRun(std::move(run)) {
    Build();
    Bind();
}

TSetupSalWindow::~TSetupSalWindow() {
    // The timers are stopped first; resetting FJob then joins any running thread on the GUI
    // thread.
    FPoll->stop();
    FCameraTimer->stop();
    FJob.reset();  // waits for a running job
}

void TSetupSalWindow::Build() {
    setWindowTitle(Q(std::string(kSalWindowCaption)));
    setFixedSize(960, 600);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QFont font("Segoe UI");
    setFont(font);

    auto* layout = new QVBoxLayout(this);
    FHeading = new QLabel("Przygotowanie komputera w sali", this);
    QFont large = font;
    large.setPointSize(16);
    large.setBold(true);
    FHeading->setFont(large);
    FSchool = new QLabel(this);
    layout->addWidget(FHeading);
    layout->addWidget(FSchool);

    auto* middle = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    FSummary = new QLabel(this);
    FRooms = new QListWidget(this);
    FRefresh = new QPushButton("Odśwież listę sal", this);
    left->addWidget(FSummary);
    left->addWidget(FRooms, 1);
    left->addWidget(FRefresh);
    auto* right = new QVBoxLayout();
    FPreview = new QLabel(this);
    FPreview->setAlignment(Qt::AlignCenter);
    FPreview->setMinimumSize(480, 300);
    FPreview->setStyleSheet("background: #20252b;");
    FCurrent = new QLabel(this);
    FCameraStatus = new QLabel(this);
    FCameraStatus->setWordWrap(true);
    right->addWidget(FPreview, 1);
    right->addWidget(FCurrent);
    right->addWidget(FCameraStatus);
    middle->addLayout(left, 2);
    middle->addLayout(right, 3);
    layout->addLayout(middle, 1);

    FStatus = new QLabel(this);
    FStatus->setWordWrap(true);
    layout->addWidget(FStatus);
    auto* buttons = new QHBoxLayout();
    FInstall = new QPushButton("Zainstaluj SAL w wybranej sali", this);
    FChange = new QPushButton("Zmień salę tego komputera", this);
    FClose = new QPushButton("Zakończ", this);
    buttons->addWidget(FInstall);
    buttons->addWidget(FChange);
    buttons->addStretch(1);
    buttons->addWidget(FClose);
    layout->addLayout(buttons);

    FPoll = new QTimer(this);
    FPoll->setInterval(150);
    FCameraTimer = new QTimer(this);
    FCameraTimer->setInterval(3000);

    // The selection goes straight into FState. Bind refills the list with signals blocked, so
    // clear() does not overwrite Selected.
    connect(FRooms, &QListWidget::currentRowChanged, this, [this](int row) { FState.Selected = row; });
    connect(FInstall, &QPushButton::clicked, this, [this] { Start(FState.Click(TSalButton::Install)); });
    connect(FChange, &QPushButton::clicked, this, [this] { Start(FState.Click(TSalButton::Change)); });
    connect(FRefresh, &QPushButton::clicked, this, [this] { Start(FState.Click(TSalButton::Refresh)); });
    connect(FClose, &QPushButton::clicked, this, [this] { close(); });
    connect(FPoll, &QTimer::timeout, this, [this] { PollTimer(); });
    connect(FCameraTimer, &QTimer::timeout, this, [this] { Start(FState.CameraTick()); });
}

void TSetupSalWindow::Bind() {
    FSchool->setText(Q(FState.School));
    FSummary->setText(Q(FState.Summary));
    FCurrent->setText(Q(FState.Current));
    FCameraStatus->setText(Q(FState.CameraStatus));
    FStatus->setText(Q(FState.Status));
    {
        const QSignalBlocker block(FRooms);
        FRooms->clear();
        for (const TSalRoomItem& item : FState.Rooms) FRooms->addItem(Q(item.text));
        FRooms->setCurrentRow(FState.Selected);
    }
    if (FState.Preview) {
        const TRgbImage& picture = *FState.Preview;
        // QImage wraps picture.rgb without copying, 3 bytes per pixel, so a width of 640 gives
        // 1920 bytes per row. copy() makes the pixmap independent of that buffer.
        QImage image(picture.rgb.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
                     static_cast<int>(picture.width * 3), QImage::Format_RGB888);
        FPreview->setPixmap(QPixmap::fromImage(image.copy())
                                .scaled(FPreview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        FPreview->clear();
    }
    FRooms->setEnabled(FState.RoomsEnabled);
    FRefresh->setEnabled(FState.RefreshEnabled);
    FClose->setEnabled(FState.CloseEnabled);
    FInstall->setEnabled(FState.InstallEnabled);
    FChange->setEnabled(FState.ChangeEnabled);
    // Timers are started or stopped only when their state differs, since start() on a running
    // timer would restart its interval.
    if (FState.PollOn != FPoll->isActive()) FState.PollOn ? FPoll->start() : FPoll->stop();
    if (FState.CameraTimerOn != FCameraTimer->isActive()) FState.CameraTimerOn ? FCameraTimer->start() : FCameraTimer->stop();
}

void TSetupSalWindow::Start(const std::optional<TSalSetupJobRequest>& job) {
    // A request that comes while a job runs is dropped, not queued.
    if (job && !FJob) FJob = std::make_unique<TSalSetupJob>(*job, FRun);
    Bind();
}

void TSetupSalWindow::PollTimer() {
    if (!FJob || !FJob->Finished()) return;
    const TSalSetupJobResult result = FJob->Result();
    // The finished thread is joined before JobFinished can ask for the next job.
    FJob.reset();
    Start(FState.JobFinished(result));
}

void TSetupSalWindow::WaitIdle() {
    while (FState.JobRunning()) {
        // Events run for at most 20 ms per pass. PollTimer is called directly, so waiting does not
        // depend on the poll timer being active.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (FJob && FJob->Finished()) PollTimer();
    }
}

void TSetupSalWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // FormShow runs only on the first show, not when the window is shown again.
    if (FShown) return;
    FShown = true;
    Start(FState.FormShow(FSchoolName));
}

void TSetupSalWindow::closeEvent(QCloseEvent* event) {
    if (!FState.CanClose()) {
        // The close is refused while FState says the window cannot close.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TSetupSalWindow::reject() {
    // reject, as from the Escape key, does not go through closeEvent, so it is guarded the same
    // way.
    if (FState.CanClose()) QDialog::reject();
}

}  // namespace korvane::sal
