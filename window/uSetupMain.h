#pragma once
// TSetupForm, the installer's main window: builds the widgets, copies the
// controller's view onto them after every event and forwards the person's
// events to the controller. Background steps run on the global thread pool.
#include "window/uSetupController.h"

#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QGroupBox;
class QFrame;

namespace korvane {

namespace onyx {
class TOnyxSetupForm;
}

class TSetupMapBox;
class TSetupProgramsBox;

class TSetupForm : public QWidget {
public:
    // Null prompts or tasks: the form's own (message boxes and the thread pool).
    explicit TSetupForm(TSetupBackend backend, TSetupPrompts* prompts = nullptr, TSetupTasks* tasks = nullptr,
                        QWidget* parent = nullptr);
    ~TSetupForm() override;

    // Creation with the caption's build identity and the installer's channel.
    void FormCreate(const std::string& buildIdentity, const std::string& setupChannel);
    void PrepareStartup() { Forward([this] { FController.PrepareStartup(); }); }
    void StartSelfUpdate(TSetupUpdateRunner update = {}, bool manual = false);

    TSetupController& Controller() { return FController; }
    // Copies the view onto the widgets.
    void Bind();
    // Runs an action of the controller and shows its outcome.
    template <class F>
    void Forward(F&& action) {
        action();
        Bind();
    }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void Build();
    void Wire();
    void Arrange();

    std::unique_ptr<TSetupPrompts> FOwnPrompts;
    std::unique_ptr<TSetupTasks> FOwnTasks;
    TSetupController FController;

    QFrame* FLeft = nullptr;
    QLabel *FBrand = nullptr, *FMapCaption = nullptr, *FMapStatus = nullptr, *FMapDetail = nullptr;
    TSetupMapBox* FSystemMap = nullptr;
    QWidget* FWork = nullptr;
    QLabel *FHeading = nullptr, *FNotice = nullptr;
    QPushButton* FSetupUpdateButton = nullptr;
    QLabel *FIntroChannelLabel = nullptr, *FReleaseValue = nullptr;
    QGroupBox* FAuthGroup = nullptr;
    QLabel *FCodeLabel = nullptr, *FAuthLoginLabel = nullptr, *FAuthSecretLabel = nullptr;
    QLineEdit *FCode = nullptr, *FAuthLogin = nullptr, *FAuthSecret = nullptr;
    QToolButton* FRevealCredentials = nullptr;
    QLabel* FAccessStatus = nullptr;
    QPlainTextEdit* FResultMemo = nullptr;
    QPushButton* FCopyMemoButton = nullptr;
    QCheckBox* FRecoverCheck = nullptr;
    QPushButton *FUpgradeButton = nullptr, *FReturnButton = nullptr, *FOnyxUpdateButton = nullptr;
    TSetupProgramsBox* FPrograms = nullptr;
    QPushButton *FLaunchButton = nullptr, *FOnyxButton = nullptr;
    QGroupBox* FServerChoice = nullptr;
    QLabel *FServerMeaning = nullptr, *FServerWarning = nullptr, *FServerAdvice = nullptr;
    QCheckBox* FServerConfirm = nullptr;
    QPlainTextEdit* FPreflightMemo = nullptr;
    QPushButton *FCloseButton = nullptr, *FServerContinue = nullptr, *FInstallButton = nullptr;
    QLabel* FProgressCaption = nullptr;
    QProgressBar* FInstallProgress = nullptr;
    QTimer *FProgressTimer = nullptr, *FConnectionRetry = nullptr, *FProgramSyncRetry = nullptr;
    unsigned FMemoCaretMoves = 0;  // the caret requests of the memo already carried out
};

// The tablets window as the tablets button opens it: the school the window
// confirmed and the operator login of OnyxOperatorLogin.
void ConfigureOnyxWindow(onyx::TOnyxSetupForm& form, const TSetupController& controller);

}  // namespace korvane
