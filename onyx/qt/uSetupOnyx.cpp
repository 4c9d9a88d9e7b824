/*
 * Builds the tablets window and ties its Qt widgets to TOnyxSetupModel, which holds the window's
 * state and decisions. Each widget event goes through Forward: typed text is copied into the
 * model's editable view, the model handler runs, and Bind repaints every widget from the model's
 * view. While Bind runs, FBinding is set so that signals raised by the repaint are not sent back
 * to the model. The nested THost is the model's way out: it starts fleet requests and APK
 * transfers on the global thread pool, counts them in FRunning, and delivers each result through
 * Sync on the interface thread.
 */
#include "onyx/qt/uSetupOnyx.h"

#include "modules/Downloads/KorvaneNativeTransport.h"
#include "onyx/qt/uSetupKioskPin.h"
#include "platform/Clock.h"
#include "platform/Process.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

namespace korvane::onyx {

namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QPushButton* Button(QWidget* parent, const char* name, std::string_view caption) {
    auto* button = new QPushButton(Q(caption), parent);
    button->setObjectName(name);
    return button;
}

void SetText(QLabel* label, const std::string& text) {
    // Bind rewrites every label on each event, so the text is set only when it differs, avoiding
    // needless relayout.
    if (label->text() != Q(text)) label->setText(Q(text));
}

}  // namespace

TOnyxServices DefaultOnyxServices() {
    TOnyxServices services;
    // Each transfer builds its own transport, network and central objects on the worker thread, so
    // none of them is shared between transfers.
    services.transfer = [](const std::string& version, const std::string& address, const OnyxProgress& progress) {
        KorvaneNativeTransport transport(platform::SelfExecutable(), platform::SystemClock());
        KorvaneNetwork network{transport, platform::SystemClock()};
        OnyxCentral central{network, OnyxDownloadsBase(), OnyxInstallerApiUrl()};
        // The returned optional is the failure text that StartTransfer hands to TransferDone; it
        // is empty on success.
        return RunOnyxTransfer(central, version, address, OnyxTabletsCache(), progress);
    };
    return services;
}

class TOnyxSetupForm::THost : public TOnyxHost {
public:
    explicit THost(TOnyxSetupForm* form) : FForm(form) {}

    // Runs on the interface thread, waiting there when called from a task.
    void Sync(const std::function<void()>& apply) {
        // apply is captured by reference. It stays valid because a worker caller is blocked until
        // step has returned.
        auto step = [this, &apply] {
            // What was typed since the last event stays: the redraw after
            // the answer shows the model, so the model reads it first.
            FForm->ReadWidgets();
            apply();
            FForm->Bind();
        };
        // On the interface thread, step runs at once. A blocking queued call to an object on the
        // current thread would deadlock.
        if (QThread::currentThread() == FForm->thread()) {
            step();
        } else {
            // The worker waits until the interface thread has run step. This keeps the locals that
            // apply refers to alive and delivers results to the model one at a time.
            QMetaObject::invokeMethod(FForm, step, Qt::BlockingQueuedConnection);
        }
    }

    void StartRequest(FleetRequest request) override {
        // The count is raised on the interface thread before the task starts and lowered inside
        // Sync, so WaitIdle sees every running task.
        ++FForm->FRunning;
        // The seams and the scripted answerer are copied into the task, so the worker never reads
        // FServices.
        const FleetSeams seams = FForm->FServices.fleet;
        auto scripted = FForm->FServices.request;
        // The pool takes a copyable task; the request with its secrets is not copied.
        auto shared = std::make_shared<FleetRequest>(std::move(request));
        QThreadPool::globalInstance()->start([this, shared, seams, scripted] {
            // When a scripted answerer is set, it replaces the real request to the school server.
            FleetOutcome outcome = scripted ? scripted(std::move(*shared)) : RunFleetRequest(std::move(*shared), seams);
            // RequestDone runs on the interface thread, and the widgets are rebound right after
            // it.
            Sync([&] {
                --FForm->FRunning;
                FForm->FModel->RequestDone(std::move(outcome));
            });
        });
    }
    void StartTransfer(std::string version, std::string address) override {
        ++FForm->FRunning;
        auto transfer = FForm->FServices.transfer;
        QThreadPool::globalInstance()->start([this, version, address, transfer] {
            std::optional<std::string> failure;
            try {
                // Each progress line is delivered synchronously, so the transfer continues only
                // after the model has taken the line and the window has been redrawn.
                failure = transfer(version, address, [this](const std::string& text) {
                    Sync([&] { FForm->FModel->TransferProgress(text); });
                });
            } catch (const std::exception& error) {
                failure = error.what();
            }
            Sync([&] {
                --FForm->FRunning;
                FForm->FModel->TransferDone(failure);
            });
        });
    }
    bool Confirm(const std::string& question) override {
        // When a confirm service is set, it answers instead of the modal box. The box itself
        // defaults to No.
        if (FForm->FServices.confirm) return FForm->FServices.confirm(question);
        return QMessageBox::question(FForm, FForm->windowTitle(), Q(question), QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    }
    std::optional<std::string> AskKioskPin() override {
        if (FForm->FServices.kioskPin) return FForm->FServices.kioskPin();
        // Without a kioskPin service, the PIN dialog opens modally over this window.
        return TKioskPinForm::Execute(FForm);
    }
    void CloseWindow() override {
        // The flag lets closeEvent accept the close without asking FormCloseQuery.
        FForm->FCloseAllowed = true;
        FForm->close();
    }
    void FocusAddressTail() override { FForm->FAddressTail->setFocus(); }
    void FocusWifi() override { FForm->FWifi->setFocus(); }
    // Milliseconds since the host was created, plus one, so even the first reading is at least 1.
    std::uint64_t Ticks() override { return static_cast<std::uint64_t>(FClock.elapsed()) + 1; }
    std::optional<KorvaneLogin> DeveloperLogin() override {
        // Without a developerLogin service there is no login. The default service reads the login
        // file.
        return FForm->FServices.developerLogin ? FForm->FServices.developerLogin() : std::nullopt;
    }

private:
    TOnyxSetupForm* FForm;
    // The clock starts when the host is constructed in the form's initializer list, so Ticks
    // counts from the form's creation.
    QElapsedTimer FClock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
};

TOnyxSetupForm::TOnyxSetupForm(QWidget* owner, TOnyxServices services)
    : QDialog(owner), FServices(std::move(services)), FHost(std::make_unique<THost>(this)) {
    // The widgets exist before the model is created and given the host, whose methods reach those
    // widgets.
    Build();
    FModel = std::make_unique<TOnyxSetupModel>(*FHost);
    // Bind returns early while FModel is null, so this is the first repaint from the model's
    // initial view.
    Bind();
}

TOnyxSetupForm::~TOnyxSetupForm() {
    // Running tasks call Sync on this form, so destruction waits until FRunning drops to zero.
    WaitIdle();
    FModel->FormDestroy();
    // The password edit is emptied before its parent deletes it.
    FPassword->clear();
}

void TOnyxSetupForm::Build() {
    setObjectName("TOnyxSetupForm");
    setWindowTitle(Q("KORVANE SETUP - przygotowanie tabletów ONYX"));
    QFont font("Segoe UI");
    font.setPixelSize(14);
    setFont(font);
    resize(980, 650);
    setMinimumSize(960, 650);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName("Header");
    header->setFixedHeight(38);
    auto* headerLayout = new QHBoxLayout(header);
    FSchool = new QLabel(header);
    FSchool->setObjectName("School");
    FApprovedBuild = new QLabel(header);
    FApprovedBuild->setObjectName("ApprovedBuild");
    headerLayout->addWidget(FSchool, 1);
    headerLayout->addWidget(FApprovedBuild);
    layout->addWidget(header);

    FLoginPanel = new QWidget(this);
    FLoginPanel->setObjectName("LoginPanel");
    FLoginPanel->setFixedHeight(172);
    auto* loginLayout = new QVBoxLayout(FLoginPanel);
    FConnectionHint = new QLabel(FLoginPanel);
    FConnectionHint->setObjectName("ConnectionHint");
    FConnectionHint->setWordWrap(true);
    loginLayout->addWidget(FConnectionHint);
    auto* loginRow = new QHBoxLayout;
    loginRow->addWidget(new QLabel(Q("Login operatora"), FLoginPanel));
    FLogin = new QLineEdit(FLoginPanel);
    FLogin->setObjectName("Login");
    loginRow->addWidget(FLogin);
    loginRow->addWidget(new QLabel(Q("Hasło"), FLoginPanel));
    FPassword = new QLineEdit(FLoginPanel);
    FPassword->setObjectName("Password");
    FPassword->setEchoMode(QLineEdit::Password);
    // "•" whatever the style's own mask character is.
    const QString bullet = QStringLiteral("QLineEdit[echoMode=\"2\"] { lineedit-password-character: 8226; }");
    // The login edit gets the same style because Bind switches it to password echo when the view
    // sets LoginMasked.
    FLogin->setStyleSheet(bullet);
    FPassword->setStyleSheet(bullet);
    loginRow->addWidget(FPassword);
    FConnect = Button(FLoginPanel, "Connect", "Połącz ze szkołą");
    loginRow->addWidget(FConnect);
    loginLayout->addLayout(loginRow);
    loginLayout->addStretch();
    layout->addWidget(FLoginPanel);

    FNetworkPanel = new QWidget(this);
    FNetworkPanel->setObjectName("NetworkPanel");
    FNetworkPanel->setFixedHeight(70);
    auto* networkLayout = new QVBoxLayout(FNetworkPanel);
    auto* networkRow = new QHBoxLayout;
    FWifi = new QComboBox(FNetworkPanel);
    FWifi->setObjectName("Wifi");
    FWifi->setEditable(true);
    FWifi->setMinimumWidth(320);
    FWifi->lineEdit()->setPlaceholderText(Q("Wybierz lub wpisz nazwę sieci Wi-Fi"));
    networkRow->addWidget(FWifi);
    FAddNetwork = Button(FNetworkPanel, "AddNetwork", "Dodaj sieć");
    FRefresh = Button(FNetworkPanel, "Refresh", "Odśwież");
    FAcceptUpdate = Button(FNetworkPanel, "AcceptUpdate", "Dostępna aktualizacja — akceptuj");
    networkRow->addWidget(FAddNetwork);
    networkRow->addWidget(FRefresh);
    networkRow->addWidget(FAcceptUpdate);
    networkRow->addStretch();
    networkLayout->addLayout(networkRow);
    FInventoryHint = new QLabel(FNetworkPanel);
    FInventoryHint->setObjectName("InventoryHint");
    networkLayout->addWidget(FInventoryHint);
    layout->addWidget(FNetworkPanel);

    FTableArea = new QWidget(this);
    FTableArea->setObjectName("TableArea");
    auto* tableLayout = new QVBoxLayout(FTableArea);
    FFleet = new QTreeWidget(FTableArea);
    FFleet->setObjectName("Fleet");
    FFleet->setRootIsDecorated(false);
    FFleet->setSelectionBehavior(QAbstractItemView::SelectRows);
    FFleet->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The first header label is empty because the AllTablets checkbox placed on the header covers
    // that cell.
    FFleet->setHeaderLabels({"", "Model", "Wersja", "Build", "Stan", "Ostatni kontakt"});
    const int widths[] = {120, 145, 95, 70, 180, 200};
    // These are six pixel widths, one for each header column.
    for (int i = 0; i < 6; ++i) FFleet->setColumnWidth(i, widths[i]);
    tableLayout->addWidget(FFleet);
    // The checkbox is a child of the header view, with a fixed geometry inside column 0's
    // 120-pixel header cell.
    FAllTablets = new QCheckBox(Q("Tablet"), FFleet->header());
    FAllTablets->setObjectName("AllTablets");
    FAllTablets->setToolTip(Q("Zaznacz / odznacz wszystkie tablety na tej liście"));
    FAllTablets->setGeometry(5, 3, 102, 19);
    layout->addWidget(FTableArea, 1);

    FActions = new QWidget(this);
    FActions->setObjectName("Actions");
    FActions->setFixedHeight(44);
    auto* actionsLayout = new QHBoxLayout(FActions);
    FAddNew = Button(FActions, "AddNew", "Dodaj nowy");
    FRevokeDevice = Button(FActions, "RevokeDevice", "Oznacz jako usunięty");
    FKioskPinButton = Button(FActions, "KioskPinButton", "Ustaw / zmień szkolny PIN wyjścia");
    FKioskPinButton->setToolTip(Q("Jeden PIN dla wszystkich tabletów szkoły. Nie wymaga zaznaczania tabletów."));
    actionsLayout->addWidget(FAddNew);
    actionsLayout->addWidget(FRevokeDevice);
    actionsLayout->addStretch();
    actionsLayout->addWidget(FKioskPinButton);
    layout->addWidget(FActions);

    FAddPanel = new QGroupBox(Q("Dodaj nowy tablet"), this);
    FAddPanel->setObjectName("AddPanel");
    FAddPanel->setFixedHeight(230);
    auto* addLayout = new QVBoxLayout(FAddPanel);
    FAddHelp = new QLabel(FAddPanel);
    FAddHelp->setObjectName("AddHelp");
    FAddHelp->setWordWrap(true);
    addLayout->addWidget(FAddHelp);
    auto* addressRow = new QHBoxLayout;
    FAddressPrefix = new QLabel(FAddPanel);
    FAddressPrefix->setObjectName("AddressPrefix");
    FAddressPrefix->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FAddressTail = new QLineEdit(FAddPanel);
    FAddressTail->setObjectName("AddressTail");
    FAddressTail->setPlaceholderText("106");
    FAddressTail->setToolTip(Q("Wpisz końcówkę IP z BOOXDrop. Możesz też wkleić pełny adres z innym portem."));
    auto* port = new QLabel(":8085", FAddPanel);
    port->setObjectName("AddressPort");
    FSendApk = Button(FAddPanel, "SendApk", "Pobierz aplikację na ONYX");
    FCloseAdd = Button(FAddPanel, "CloseAdd", "X");
    FCloseAdd->setToolTip(Q("Zamknij dodawanie i zwiń panel"));
    addressRow->addWidget(FAddressPrefix);
    addressRow->addWidget(FAddressTail);
    addressRow->addWidget(port);
    addressRow->addWidget(FSendApk);
    addressRow->addStretch();
    addressRow->addWidget(FCloseAdd);
    addLayout->addLayout(addressRow);
    FSessionInfo = new QPlainTextEdit(FAddPanel);
    FSessionInfo->setObjectName("SessionInfo");
    FSessionInfo->setReadOnly(true);
    FSessionInfo->setFrameShape(QFrame::NoFrame);
    addLayout->addWidget(FSessionInfo);
    layout->addWidget(FAddPanel);

    auto* footer = new QWidget(this);
    footer->setObjectName("Footer");
    footer->setFixedHeight(28);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(8, 0, 8, 0);
    FStatus = new QLabel(footer);
    FStatus->setObjectName("Status");
    FStatus->setMinimumWidth(10);
    footerLayout->addWidget(FStatus);
    layout->addWidget(footer);

    FPairingTimer = new QTimer(this);
    // While the view asks for pairing, PairingTimerTimer runs every 3000 ms. Bind starts and stops
    // the timer.
    FPairingTimer->setInterval(3000);

    // Every connection uses this as its context, so none of them fires after the form is
    // destroyed.
    TOnyxSetupForm* f = this;
    connect(FConnect, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->ConnectClick(); }); });
    connect(FAddNetwork, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->AddNetworkClick(); }); });
    connect(FRefresh, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->RefreshClick(); }); });
    connect(FAcceptUpdate, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->AcceptUpdateClick(); }); });
    connect(FAddNew, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->AddNewClick(); }); });
    connect(FRevokeDevice, &QPushButton::clicked, this,
            [f] { f->Forward([f] { f->FModel->RevokeDeviceClick(); }); });
    connect(FKioskPinButton, &QPushButton::clicked, this,
            [f] { f->Forward([f] { f->FModel->KioskPinButtonClick(); }); });
    connect(FSendApk, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->SendApkClick(); }); });
    connect(FCloseAdd, &QPushButton::clicked, this, [f] { f->Forward([f] { f->FModel->CloseAddClick(); }); });
    connect(FPairingTimer, &QTimer::timeout, this, [f] { f->Forward([f] { f->FModel->PairingTimerTimer(); }); });
    connect(FAllTablets, &QCheckBox::clicked, this,
            [f](bool checked) { f->Forward([f, checked] { f->FModel->SelectAllClick(checked); }); });
    // Index changes made by Bind while it fills or selects items come from the model itself, so
    // they are not forwarded.
    connect(FWifi, &QComboBox::currentIndexChanged, this, [f](int) {
        if (!f->FBinding) f->Forward([f] { f->FModel->WifiChange(); });
    });
    // Only toggles in the checkbox column matter. Bind's setText and setCheckState also emit
    // itemChanged, and FBinding filters those out.
    connect(FFleet, &QTreeWidget::itemChanged, this, [f](QTreeWidgetItem* item, int column) {
        if (f->FBinding || column != 0) return;
        // The item position equals the model's row index because Bind keeps the items in the order
        // of v.Rows.
        const auto row = static_cast<std::size_t>(f->FFleet->indexOfTopLevelItem(item));
        const bool checked = item->checkState(0) == Qt::Checked;
        f->Forward([f, row, checked] { f->FModel->FleetItemChecked(row, checked); });
    });
}

// Typed text goes to the model before the event, the model's view comes back after.
void TOnyxSetupForm::Forward(const std::function<void()>& action) {
    ReadWidgets();
    action();
    Bind();
}

void TOnyxSetupForm::ReadWidgets() {
    TOnyxView& view = FModel->EditView();
    view.Login = FLogin->text().toStdString();
    view.Password = FPassword->text().toStdString();
    view.AddressTail = FAddressTail->text().toStdString();
    view.WifiText = FWifi->currentText().toStdString();
    // The index counts only when the edit text equals the selected item's text. If item "Szkola"
    // is selected but "Szkola2" was typed, the index is -1, meaning free text.
    view.WifiIndex = FWifi->currentIndex() >= 0 && FWifi->itemText(FWifi->currentIndex()) == FWifi->currentText()
                         ? FWifi->currentIndex()
                         : -1;
}

void TOnyxSetupForm::Bind() {
    if (!FModel) return;
    // This guards the Wi-Fi and fleet handlers against the signals that the updates below emit.
    FBinding = true;
    const TOnyxView& v = FModel->View();
    SetText(FSchool, v.School);
    SetText(FApprovedBuild, v.ApprovedBuild);
    SetText(FConnectionHint, v.ConnectionHint);
    SetText(FInventoryHint, v.InventoryHint);
    SetText(FAddHelp, v.AddHelp);
    SetText(FAddressPrefix, v.AddressPrefix);
    // Edits are rewritten only when the text differs, so the cursor and selection of an edit being
    // typed in are not reset by every Bind.
    if (FLogin->text() != Q(v.Login)) FLogin->setText(Q(v.Login));
    FLogin->setEchoMode(v.LoginMasked ? QLineEdit::Password : QLineEdit::Normal);
    if (FPassword->text() != Q(v.Password)) FPassword->setText(Q(v.Password));
    if (FAddressTail->text() != Q(v.AddressTail)) FAddressTail->setText(Q(v.AddressTail));
    FStatus->setToolTip(Q(v.Status));
    // The text is elided to the label width, with 200 px as the smallest width, for example before
    // the label is laid out. The tooltip keeps the full status.
    FStatus->setText(FStatus->fontMetrics().elidedText(Q(v.Status), Qt::ElideRight, std::max(FStatus->width(), 200)));
    if (FSessionInfo->toPlainText() != Q(v.SessionInfo)) FSessionInfo->setPlainText(Q(v.SessionInfo));
    FAcceptUpdate->setText(Q(v.AcceptUpdateCaption));

    QStringList items;
    for (const std::string& item : v.WifiItems) items << Q(item);
    QStringList current;
    for (int i = 0; i < FWifi->count(); ++i) current << FWifi->itemText(i);
    // The list is rebuilt only when its items changed, because clear() also drops the current
    // index and the edit text.
    if (items != current) {
        FWifi->clear();
        FWifi->addItems(items);
    }
    // An index of -1 selects nothing, so the edit text then comes from WifiText alone.
    FWifi->setCurrentIndex(v.WifiIndex);
    if (FWifi->currentText() != Q(v.WifiText)) FWifi->setEditText(Q(v.WifiText));

    while (FFleet->topLevelItemCount() > static_cast<int>(v.Rows.size())) delete FFleet->takeTopLevelItem(FFleet->topLevelItemCount() - 1);
    // Existing items are reused by position, and surplus items were removed from the end, so rows
    // that stay are not recreated.
    for (std::size_t i = 0; i < v.Rows.size(); ++i) {
        QTreeWidgetItem* item = FFleet->topLevelItem(static_cast<int>(i));
        if (item == nullptr) {
            item = new QTreeWidgetItem(FFleet);
            // New items get a user checkbox in column 0.
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        }
        const TOnyxRow& row = v.Rows[i];
        const std::string cells[] = {row.caption, row.model, row.version, row.build, row.state, row.lastContact};
        for (int c = 0; c < 6; ++c) {
            if (item->text(c) != Q(cells[c])) item->setText(c, Q(cells[c]));
        }
        // The check state always follows the model. A user toggle has already reached the model
        // through FleetItemChecked.
        item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
    }

    FLoginPanel->setVisible(v.LoginPanel);
    FNetworkPanel->setVisible(v.NetworkPanel);
    // The table and the action bar are shown and hidden together with the network panel.
    FTableArea->setVisible(v.NetworkPanel);
    FActions->setVisible(v.NetworkPanel);
    FAddPanel->setVisible(v.AddPanel);
    FAcceptUpdate->setVisible(v.AcceptUpdateVisible);
    FLogin->setEnabled(v.LoginEnabled);
    FPassword->setEnabled(v.LoginEnabled);
    FConnect->setEnabled(v.ConnectEnabled);
    FWifi->setEnabled(v.WifiEnabled);
    FAddNetwork->setEnabled(v.AddNetworkEnabled);
    FAcceptUpdate->setEnabled(v.AcceptUpdateEnabled);
    FRefresh->setEnabled(v.RefreshEnabled);
    FKioskPinButton->setEnabled(v.KioskPinEnabled);
    FAddNew->setEnabled(v.AddNewEnabled);
    FAddNew->setVisible(v.AddNewVisible);
    FSendApk->setEnabled(v.SendApkEnabled);
    FCloseAdd->setEnabled(v.CloseAddEnabled);
    // The address edit follows CloseAddEnabled rather than a flag of its own.
    FAddressTail->setEnabled(v.CloseAddEnabled);
    FAllTablets->setEnabled(v.AllTabletsEnabled);
    FAllTablets->setChecked(v.AllTabletsChecked);
    FRevokeDevice->setEnabled(v.RevokeEnabled);
    // Only an inactive timer is started, because start() on a running QTimer would restart its
    // 3-second period on every Bind.
    if (v.PairingTimer && !FPairingTimer->isActive()) FPairingTimer->start();
    if (!v.PairingTimer && FPairingTimer->isActive()) FPairingTimer->stop();
    FBinding = false;
}

void TOnyxSetupForm::ConfigureSchool(std::int64_t serverId, const std::string& rspo, const std::string& schoolName,
                                     const std::string& userName, const std::string& secret,
                                     const std::string& releaseVersion) {
    // The values go straight to the model with no ReadWidgets first, and the widgets are then
    // repainted.
    FModel->ConfigureSchool(serverId, rspo, schoolName, userName, secret, releaseVersion);
    Bind();
}

// Events are pumped up to 50 ms at a time so the workers' blocking Sync calls can run and lower
// FRunning.
void TOnyxSetupForm::WaitIdle() {
    while (FRunning > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void TOnyxSetupForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The model's show handler runs through Forward, so widget text is read first and the window
    // is rebound after.
    Forward([this] { FModel->FormShow(); });
}

void TOnyxSetupForm::closeEvent(QCloseEvent* event) {
    // A close requested through CloseWindow skips FormCloseQuery; otherwise the model decides
    // whether the window may close.
    if (FCloseAllowed || FModel->FormCloseQuery()) {
        // The flag is reset so a later close asks the model again.
        FCloseAllowed = false;
        FPairingTimer->stop();
        event->accept();
        // The base reject ends exec() with Rejected. This class's own reject would loop back into
        // close().
        QDialog::reject();
    } else {
        event->ignore();
    }
    // Both branches rebind because FormCloseQuery may have changed the view.
    Bind();
}

// Escape and other reject paths are routed through closeEvent, so the model can refuse them.
void TOnyxSetupForm::reject() { close(); }

}  // namespace korvane::onyx
