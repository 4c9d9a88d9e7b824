#pragma once
// TOnyxSetupForm: the tablets window. The Qt widgets show TOnyxSetupModel and
// forward events to it; fleet requests and the transfer run on the thread
// pool and hand their single result back to the interface thread.
#include "onyx/uOnyxFleet.h"
#include "onyx/uSetupBooxDrop.h"
#include "onyx/uSetupOnyxModel.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QWidget;
class QGroupBox;

namespace korvane::onyx {

// What the window reaches: the school server's fleet and the transfer.
struct TOnyxServices {
    FleetSeams fleet;
    // Answers a fleet request instead of the school server (scripted walks); empty: ask it.
    std::function<FleetOutcome(FleetRequest)> request;
    // Prepares and sends the APK; nothing on success, else the status text.
    std::function<std::optional<std::string>(const std::string& version, const std::string& address,
                                             const OnyxProgress& progress)>
        transfer;
    // Answers instead of the modal dialogs (offscreen walks); empty: ask.
    std::function<bool(const std::string&)> confirm;
    std::function<std::optional<std::string>()> kioskPin;
    std::function<std::optional<KorvaneLogin>()> developerLogin = [] { return ReadKorvaneLoginFile(); };
};

// The transfer through the installer's own HTTP worker to the central platform.
TOnyxServices DefaultOnyxServices();

class TOnyxSetupForm : public QDialog {
public:
    explicit TOnyxSetupForm(QWidget* owner, TOnyxServices services = DefaultOnyxServices());
    ~TOnyxSetupForm() override;

    void ConfigureSchool(std::int64_t serverId, const std::string& rspo, const std::string& schoolName,
                         const std::string& userName, const std::string& secret, const std::string& releaseVersion);
    TOnyxSetupModel& Model() { return *FModel; }
    // Shows the model in the widgets.
    void Bind();
    // Waits (processing events) until no request or transfer runs.
    void WaitIdle();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    class THost;
    void Build();
    void Forward(const std::function<void()>& action);
    // Copies what the person typed into the model's view.
    void ReadWidgets();

    TOnyxServices FServices;
    std::unique_ptr<THost> FHost;
    std::unique_ptr<TOnyxSetupModel> FModel;
    bool FBinding = false;
    bool FCloseAllowed = false;
    int FRunning = 0;

    QLabel *FSchool = nullptr, *FApprovedBuild = nullptr, *FConnectionHint = nullptr, *FInventoryHint = nullptr;
    QLabel *FAddHelp = nullptr, *FAddressPrefix = nullptr, *FStatus = nullptr;
    QWidget *FLoginPanel = nullptr, *FNetworkPanel = nullptr, *FTableArea = nullptr, *FActions = nullptr;
    QGroupBox* FAddPanel = nullptr;
    QLineEdit *FLogin = nullptr, *FPassword = nullptr, *FAddressTail = nullptr;
    QPushButton *FConnect = nullptr, *FAddNetwork = nullptr, *FRefresh = nullptr, *FAcceptUpdate = nullptr;
    QPushButton *FAddNew = nullptr, *FRevokeDevice = nullptr, *FKioskPinButton = nullptr, *FSendApk = nullptr;
    QPushButton* FCloseAdd = nullptr;
    QComboBox* FWifi = nullptr;
    QTreeWidget* FFleet = nullptr;
    QCheckBox* FAllTablets = nullptr;
    QPlainTextEdit* FSessionInfo = nullptr;
    QTimer* FPairingTimer = nullptr;
};

}  // namespace korvane::onyx
