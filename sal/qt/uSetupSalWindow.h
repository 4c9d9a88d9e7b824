#pragma once
// TSetupSalWindow: the station setup window. The widgets show
// TSetupSalWindowState and forward events to it; each job runs on its own
// thread (TSalSetupJob) and a 150 ms timer collects its result.
#include "sal/uSetupSalModel.h"

#include <QDialog>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

namespace korvane::sal {

// Runs one job on the job thread; the default is RunSalSetupJob on the
// profile with the given installer.
using SalJobRunner = std::function<TSalSetupJobResult(const TSalSetupJobRequest&)>;
SalJobRunner DefaultSalJobRunner(const std::filesystem::path& profile, SalInstaller installer);

// One job on its own thread; the window reads the result once Finished().
class TSalSetupJob {
public:
    TSalSetupJob(TSalSetupJobRequest request, const SalJobRunner& run);
    ~TSalSetupJob();  // waits for the thread
    bool Finished() const { return FFinished; }
    const TSalSetupJobResult& Result() const { return FResult; }

private:
    TSalSetupJobResult FResult;
    std::atomic<bool> FFinished{false};
    std::thread FThread;
};

class TSetupSalWindow : public QDialog {
public:
    TSetupSalWindow(QWidget* owner, std::string schoolName, SalJobRunner run);
    ~TSetupSalWindow() override;

    TSetupSalWindowState& State() { return FState; }
    // Shows the state in the widgets.
    void Bind();
    // Processes events until no job runs.
    void WaitIdle();

    QPushButton* InstallButton() const { return FInstall; }
    QPushButton* ChangeButton() const { return FChange; }
    QPushButton* RefreshButton() const { return FRefresh; }
    QListWidget* RoomsList() const { return FRooms; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Build();
    void Start(const std::optional<TSalSetupJobRequest>& job);
    void PollTimer();

    std::string FSchoolName;
    SalJobRunner FRun;
    TSetupSalWindowState FState;
    std::unique_ptr<TSalSetupJob> FJob;
    bool FShown = false;

    QLabel *FHeading = nullptr, *FSchool = nullptr, *FSummary = nullptr, *FPreview = nullptr;
    QLabel *FCurrent = nullptr, *FCameraStatus = nullptr, *FStatus = nullptr;
    QListWidget* FRooms = nullptr;
    QPushButton *FInstall = nullptr, *FChange = nullptr, *FRefresh = nullptr, *FClose = nullptr;
    QTimer *FPoll = nullptr, *FCameraTimer = nullptr;
};

}  // namespace korvane::sal
