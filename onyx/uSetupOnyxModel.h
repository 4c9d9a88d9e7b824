#pragma once
// The tablets window's state and rules without a display: the fields behind
// the controls, what each event does to them, and which request or transfer
// it starts. The Qt form (uSetupOnyx) only shows this and forwards events;
// tests drive it directly.
#include "common/Json.h"
#include "onyx/uKorvaneLoginFile.h"
#include "onyx/uOnyxFleet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::onyx {

inline constexpr std::string_view kPseudoNetwork = "Sieć nieustalona — starsze tablety";

struct TOnyxRow {
    std::string key;  // the device id, or "observed:" + caption
    std::string id;   // the device id; empty for an observed tablet
    std::string caption, model, version, build, state, lastContact;
    bool checked = false;
};

// What the form shows.
struct TOnyxView {
    std::string School = "Szkoła wybrana w SETUP";
    std::string ApprovedBuild = "ONX: brak zatwierdzenia";
    std::string ConnectionHint;
    std::string Login, Password;
    bool LoginMasked = false;  // both edits show "•": filled from the developer login file
    std::string Status;
    std::string InventoryHint = "Tablety przypisane do wybranej sieci.";
    std::string AddHelp, AddressPrefix = "http://", AddressTail, SessionInfo;
    std::string AcceptUpdateCaption = "Dostępna aktualizacja — akceptuj";
    std::vector<std::string> WifiItems;
    int WifiIndex = -1;  // the selected item, -1: typed text only
    std::string WifiText;
    std::vector<TOnyxRow> Rows;
    bool LoginPanel = true, NetworkPanel = false, AddPanel = false, AcceptUpdateVisible = false;
    bool LoginEnabled = true, ConnectEnabled = false, WifiEnabled = false, AddNetworkEnabled = false;
    bool AcceptUpdateEnabled = false, RefreshEnabled = false, KioskPinEnabled = false;
    bool AddNewEnabled = false, AddNewVisible = true, SendApkEnabled = false, CloseAddEnabled = true;
    bool AllTabletsEnabled = false, AllTabletsChecked = false, RevokeEnabled = false;
    bool PairingTimer = false;
};

// What the model asks of its form and of the background.
class TOnyxHost {
public:
    virtual ~TOnyxHost() = default;
    virtual void StartRequest(FleetRequest request) = 0;  // ends with RequestDone
    virtual void StartTransfer(std::string version, std::string address) = 0;  // ends with TransferDone
    virtual bool Confirm(const std::string& question) = 0;
    virtual std::optional<std::string> AskKioskPin() = 0;  // the PIN, nothing on cancel
    virtual void CloseWindow() = 0;
    virtual void FocusAddressTail() {}
    virtual void FocusWifi() {}
    virtual std::uint64_t Ticks() = 0;  // milliseconds
    virtual std::optional<KorvaneLogin> DeveloperLogin() { return std::nullopt; }
};

class TOnyxSetupModel {
public:
    explicit TOnyxSetupModel(TOnyxHost& host);
    ~TOnyxSetupModel();

    const TOnyxView& View() const { return V; }
    TOnyxView& EditView() { return V; }  // the form writes typed text here

    void ConfigureSchool(std::int64_t serverId, const std::string& rspo, const std::string& schoolName,
                         const std::string& userName, const std::string& secret, const std::string& releaseVersion);
    void Request(const std::string& action, const std::string& payload);
    void RequestDone(FleetOutcome outcome);
    void TransferDone(std::optional<std::string> failure);
    void TransferProgress(const std::string& text) { ShowStatus(text); }

    // Events.
    void FormShow();
    bool FormCloseQuery();
    void FormDestroy();
    void ConnectClick();
    void WifiChange();
    void AddNetworkClick();
    void RefreshClick();
    void SelectAllClick(bool checked);
    void FleetItemChecked(std::size_t row, bool checked);
    void AddNewClick();
    void CloseAddClick();
    void SendApkClick();
    void RevokeDeviceClick();
    void KioskPinButtonClick();
    void AcceptUpdateClick();
    void PairingTimerTimer();

    std::string SelectedSsid() const;
    bool Busy() const { return FBusy; }
    bool SessionActive() const { return FSessionActive; }
    std::string_view Token() const { return FToken.View(); }
    const std::filesystem::path& ProfileIni() const { return FIni; }
    const Json& Fleet() const { return FFleet; }
    const std::vector<std::string>& RevokeIds() const { return FRevokeIds; }

private:
    void ShowStatus(const std::string& text);
    void UpdateControls();
    void ResetSession();
    void StartAddSession();
    void FillFleetList();
    void CheckForUpdate();
    void ApplyUpdateState(const Json& answer);
    void ApplyInventory(const Json& answer);
    void RequestSucceeded(const std::string& action, const Json& answer, const std::string& payload);
    void RequestFailed(const std::string& action, const std::string& error);
    void SelectWifi(const std::string& name);
    bool Locked() const { return FBusy && !FRefreshing; }

    TOnyxHost& FHost;
    TOnyxView V;
    bool FBusy = false, FRegistryReady = false, FAutoNumbering = false, FAutoConnect = false;
    bool FSessionActive = false, FClosing = false, FTransferAfterStart = false, FCloseFailed = false;
    bool FRefreshing = false;
    std::string FDeferredAction;
    SecretText FDeferredPayload;
    std::string FRunningAction, FRunningPayload;
    SecretText FToken;
    std::string FBase;
    std::filesystem::path FIni;
    std::string FRspo, FReleaseVersion, FSessionSsid, FUpdateSsid, FCandidateHash;
    std::int64_t FServerId = 0;
    std::int64_t FFleetApi = 0;
    std::uint64_t FSessionExpires = 0;
    Json FFleet = Json::object();
    std::vector<std::string> FBeforeActive, FRevokeIds;
};

}  // namespace korvane::onyx
