/*
 * Holds the tablets window's state and rules and turns form events into fleet requests, APK
 * transfers and window closing. Request builds a FleetRequest and hands it to the host, which
 * reports back through RequestDone; that call splits into RequestSucceeded or RequestFailed and
 * then starts any follow-up: a deferred action, the next removal, the APK send after "start", an
 * update check or closing the window. Only one request runs at a time. During an inventory poll, a
 * new non-inventory action is deferred until the poll ends. While any other request runs, new
 * actions are dropped. Every change ends in UpdateControls, which recomputes all enabled and
 * visible flags from the shared state.
 */
#include "onyx/uSetupOnyxModel.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "onyx/uOnyxRelease.h"
#include "onyx/uSetupBooxDrop.h"

#include <algorithm>
#include <cstdio>

namespace korvane::onyx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackToSetup = "Wróć do głównego SETUP i połącz się ze szkołą.";
// Shown when the fleet list could not be trusted after the confirmation dialog closed.
constexpr std::string_view kRevokeStale =
    "Nie oznaczono tabletów: lista tabletów zmieniła się w czasie pytania. Sprawdź zaznaczenie i ponów.";
// Appended to the error when a failure cuts a removal chain short.
constexpr std::string_view kRevokeStopped =
    "Nie dokończono oznaczania tabletów jako usunięte; sprawdź listę i ponów dla pozostałych.";

// The "%.2lld" precision pads to at least two digits: 5 gives "ONYX-05", 42 gives "ONYX-42", 123
// gives "ONYX-123". The 32-byte buffer fits the prefix plus any long long.
std::string TwoDigits(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "ONYX-%.2lld", static_cast<long long>(number));
    return text;
}

// An integer field is turned into its decimal text, so ids and builds compare as text whatever
// type the server sends. A missing field, or one that is null, boolean or floating-point, gives
// "".
std::string Text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return "";
}

// Returns 0 for a missing or non-integer field; callers treat values below 1 as "no report" or as
// an invalid number.
std::int64_t Integer(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Returns a function-local static empty array when the field is missing, is not an array, or the
// input is not an object, so range-for loops need no checks and the reference stays valid after
// the call.
const Json& Array(const Json& object, const char* name) {
    static const Json empty = Json::array();
    auto it = object.is_object() ? object.find(name) : object.end();
    return it != object.end() && it->is_array() ? *it : empty;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Computes the enabled flags from the defaults, so the form starts consistent before
// ConfigureSchool.
TOnyxSetupModel::TOnyxSetupModel(TOnyxHost& host) : FHost(host) { UpdateControls(); }

// Runs the same cleanup as the form's destroy event: the password, the token and the temporary
// profile file. Running it twice does nothing more, because FIni is cleared after removal.
TOnyxSetupModel::~TOnyxSetupModel() { FormDestroy(); }

// While the add panel is open, the status also goes to SessionInfo, which is the text that panel
// shows.
void TOnyxSetupModel::ShowStatus(const std::string& text) {
    V.Status = text;
    if (V.AddPanel) V.SessionInfo = text;
}

// Returns "" for -1 (typed text only), for index 0 (the pseudo network), for an out-of-range
// index, and when the edit text no longer equals the selected item. An empty result therefore
// means "no real network chosen".
std::string TOnyxSetupModel::SelectedSsid() const {
    if (V.WifiIndex <= 0 || V.WifiIndex >= static_cast<int>(V.WifiItems.size())) return "";
    const std::string& item = V.WifiItems[static_cast<std::size_t>(V.WifiIndex)];
    return V.WifiText == item ? item : "";
}

void TOnyxSetupModel::ConfigureSchool(std::int64_t serverId, const std::string& rspo, const std::string& schoolName,
                                      const std::string& userName, const std::string& secret,
                                      const std::string& releaseVersion) {
    // Switching schools mid-request or mid-session is refused. ResetSession then drops the
    // previous school's token, fleet and profile file.
    if (FBusy || FSessionActive) throw SetupError("Trwa przygotowanie tabletów.");
    ResetSession();
    FServerId = serverId;
    FRspo = rspo;
    // An invalid release version is stored as empty, which keeps SendApkEnabled false.
    FReleaseVersion = IsKorvaneVersion(releaseVersion) ? releaseVersion : "";
    V.School = schoolName + " · RSPO " + rspo;
    V.Login = userName;
    V.Password = secret;
    V.LoginMasked = false;
    // The developer login fills the fields only when neither credential was passed. FAutoConnect
    // reads the parameters, not V.Login, so those masked credentials never trigger an automatic
    // connect.
    if (userName.empty() && secret.empty()) {
        if (auto developer = FHost.DeveloperLogin()) {
            V.Login = std::move(developer->login);
            V.Password = std::string(developer->password.View());
            V.LoginMasked = true;
        }
    }
    FAutoConnect = serverId > 0 && !rspo.empty() && !userName.empty() && !secret.empty();
    V.ConnectionHint = serverId < 1 ? std::string(kBackToSetup)
                                    : "Szkoła jest wybrana w SETUP. Zaloguj się osobistym kontem operatora.";
    UpdateControls();
}

void TOnyxSetupModel::Request(const std::string& action, const std::string& payload) {
    // Only an inventory poll can be pre-empted. The latest non-inventory action replaces any
    // earlier deferred one, and clearing FRefreshing makes Locked() true at once. Everything else
    // arriving while busy is ignored.
    if (FBusy) {
        if (FRefreshing && action != "inventory") {
            FDeferredAction = action;
            FDeferredPayload = SecretText::Copy(payload);  // a PIN, for kiosk-pin
            FRefreshing = false;
            UpdateControls();
        }
        return;
    }
    // "transfer" is not a fleet request. It reaches here when SendApkClick deferred itself during
    // a poll, and RequestDone replays it.
    if (action == "transfer") return SendApkClick();
    if (action != "connect" && FToken.Empty()) return ShowStatus("Najpierw połącz się ze szkołą.");
    if (action == "connect") {
        if (FServerId <= 0 || FRspo.empty()) return ShowStatus(std::string(kBackToSetup));
        if (Trim(V.Login).empty() || V.Password.empty()) {
            return ShowStatus("Wpisz osobisty login i hasło operatora szkoły.");
        }
        // Connecting again drops the old token, base, profile and lists, but keeps the server,
        // RSPO and typed login.
        ResetSession();
    }
    FleetRequest request;
    request.action = action;
    // The PIN goes into the SecretText field, and FRunningPayload stays empty for kiosk-pin, so no
    // plain copy of the PIN remains after the request.
    if (action == "kiosk-pin") {
        request.pin = SecretText::Copy(payload);
    } else {
        request.payload = payload;
    }
    request.serverId = FServerId;
    request.rspo = FRspo;
    request.login = std::string(Trim(V.Login));
    request.password = SecretText::Copy(V.Password);
    request.token = FToken.Clone();
    // The base and profile from the last outcome go back with each request. RequestDone replaces
    // them only on success.
    request.base = FBase;
    request.profile = FIni;
    // Cleanse runs on the typed password once the request holds its own SecretText copy.
    Cleanse(V.Password);
    FBusy = true;
    // FRefreshing marks the running request as a poll, which is the only kind Locked() lets the
    // form stay usable during.
    FRefreshing = action == "inventory";
    FRunningAction = action;
    FRunningPayload = action == "kiosk-pin" ? "" : payload;
    UpdateControls();
    if (action == "connect") ShowStatus("Łączenie ze szkołą…");
    FHost.StartRequest(std::move(request));
}

void TOnyxSetupModel::RequestDone(FleetOutcome outcome) {
    // Copied first, because a follow-up Request below overwrites FRunningAction and
    // FRunningPayload.
    const std::string action = FRunningAction;
    const std::string payload = FRunningPayload;
    FBusy = false;
    FRefreshing = false;
    if (outcome.error) {
        RequestFailed(action, *outcome.error);
    } else {
        FIni = outcome.profile;
        FToken = std::move(outcome.token);
        FBase = outcome.base;
        if (!outcome.schoolText.empty()) V.School = outcome.schoolText;
        RequestSucceeded(action, outcome.answer, payload);
    }
    UpdateControls();

    // A window close that FormCloseQuery postponed during a poll completes here, whether the poll
    // succeeded or not.
    if (FClosing && action == "inventory") {
        FClosing = false;
        return FHost.CloseWindow();
    }
    // A deferred action runs even after an error, and it replaces the follow-ups below. For
    // example, a revoke clicked during a poll means that poll's update check is skipped.
    if (!FDeferredAction.empty()) {
        const std::string deferred = std::exchange(FDeferredAction, "");
        const SecretText deferredPayload = std::move(FDeferredPayload);
        return Request(deferred, std::string(deferredPayload.View()));
    }
    if (outcome.error) return;
    if (action == "start") {
        if (FTransferAfterStart) {
            FTransferAfterStart = false;
            SendApkClick();
        } else {
            FHost.FocusAddressTail();
        }
    } else if (action == "revoke") {
        // Each success removes the front id in RequestSucceeded, so ids [a, b, c] lead to three
        // requests, one after another, until the list is empty.
        if (!FRevokeIds.empty()) Request("revoke", WriteJson(Json{{"id", FRevokeIds.front()}, {"confirmed", true}}));
    } else if (action == "connect" || action == "inventory" || action == "network-save") {
        // The update state is rechecked only when the selected network differs from the last one
        // checked. RefreshClick clears FUpdateSsid to force a recheck.
        if (FUpdateSsid != SelectedSsid()) CheckForUpdate();
    } else if (action == "close" && FClosing) {
        FClosing = false;
        FHost.CloseWindow();
    }
}

// Any action not named here (connect, inventory, network-save, revoke) gets an inventory answer
// that is applied first.
void TOnyxSetupModel::RequestSucceeded(const std::string& action, const Json& answer, const std::string& payload) {
    if (action == "update-check" || action == "update-approve") {
        ApplyUpdateState(answer);
        if (action == "update-approve") {
            ShowStatus("Build zatwierdzony. Tablety z obsługą aktualizacji pobiorą go przy uruchomieniu lub powrocie "
                       "do listy prac, po zapisaniu pracy. Android może wymagać zgody poza zarządzanym kioskiem.");
        }
    } else if (action == "start") {
        FCloseFailed = false;
        FSessionActive = true;
        // Expiry is now plus valid_seconds × 1000 ms; for example, Ticks 10,000 with 120 seconds
        // gives 130,000. A negative or missing value gives the current tick, so the next timer
        // tick ends the session.
        FSessionExpires = FHost.Ticks() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, Integer(answer, "valid_seconds"))) * 1000;
        V.PairingTimer = true;
        V.Status = "Dodawanie w sieci „" + FSessionSsid + "” włączone.";
    } else if (action == "close") {
        FCloseFailed = false;
        FSessionActive = false;
        V.AddPanel = false;
        V.Status = "Dodawanie zakończone. Zarejestrowane tablety nadal działają.";
    } else if (action == "kiosk-pin") {
        ShowStatus("Zapisano wspólny PIN szkoły. Tablety pobiorą go przy połączeniu lub logowaniu.");
    } else {
        ApplyInventory(answer);
        if (action == "network-save") {
            // The saved SSID is read back from the JSON payload that was sent, and it is selected
            // if the new list contains it.
            const std::optional<Json> body = TryParseJson(payload);
            if (body && body->is_object()) SelectWifi(JsonString(*body, "ssid"));
            FillFleetList();
            ShowStatus("Sieć zapisana. Wybierz „Dodaj nowy”, aby przygotować tablet.");
        } else if (action == "connect") {
            V.PairingTimer = true;
            V.Status = "Połączono ze szkołą.";
        } else if (action == "revoke") {
            // Removes the id that was just sent; it is always the front one.
            if (!FRevokeIds.empty()) FRevokeIds.erase(FRevokeIds.begin());
            if (FRevokeIds.empty()) {
                ShowStatus("Zaznaczone tablety oznaczono jako usunięte. Historia i prace uczniów zostały zachowane.");
            }
        }
    }
}

void TOnyxSetupModel::RequestFailed(const std::string& action, const std::string& error) {
    // A failure cancels any APK send that was waiting for "start".
    FTransferAfterStart = false;
    // Any failure stops a removal chain, also one still waiting for a poll;
    // the person is told that not every chosen tablet was marked.
    const bool removing = !FRevokeIds.empty() || FDeferredAction == "revoke";
    FRevokeIds.clear();
    if (FDeferredAction == "revoke") {
        FDeferredAction.clear();
        FDeferredPayload.Clear();
    }
    ShowStatus(removing ? error + " " + std::string(kRevokeStopped) : error);
    if (action == "update-check" || action == "update-approve") {
        FCandidateHash.clear();
        V.AcceptUpdateVisible = false;
        V.ApprovedBuild = "ONX: nie potwierdzono stanu aktualizacji";
    } else if (action == "connect") {
        V.ConnectionHint = "Nie połączono. Sprawdź komunikat i ponów.";
    } else if (action == "inventory") {
        FRegistryReady = false;
    } else if (action == "close") {
        FClosing = false;
        // FCloseFailed lets the next FormCloseQuery close the window instead of sending "close"
        // again.
        FCloseFailed = true;
        ShowStatus("SRV nie potwierdził zakończenia dodawania: " + error +
                   " Okno dodawania na SRV wygaśnie automatycznie. Możesz ponowić lub zamknąć program krzyżykiem X.");
    }
    UpdateControls();
}

void TOnyxSetupModel::ResetSession() {
    FUpdateSsid.clear();
    FCandidateHash.clear();
    FToken.Clear();
    FBase.clear();
    V.ApprovedBuild = "ONX: brak zatwierdzenia";
    V.AcceptUpdateVisible = false;
    // The chained assignment sets all five flags to false.
    FRegistryReady = FAutoNumbering = FSessionActive = FCloseFailed = FTransferAfterStart = false;
    FFleetApi = 0;
    FSessionExpires = 0;
    FSessionSsid.clear();
    V.PairingTimer = false;
    V.AddPanel = false;
    // The temporary profile is removed with an error_code, so a file that is already gone does not
    // throw.
    if (!FIni.empty()) {
        std::error_code ec;
        fs::remove(FIni, ec);
        FIni.clear();
    }
    FFleet = Json::object();
    V.WifiItems.clear();
    V.WifiIndex = -1;
    V.WifiText.clear();
    V.Rows.clear();
    FBeforeActive.clear();
    FRevokeIds.clear();
    V.SessionInfo.clear();
    V.Status.clear();
    UpdateControls();
}

void TOnyxSetupModel::SelectWifi(const std::string& name) {
    // The search starts at 1, so the pseudo network is never selected by name. An unknown name
    // leaves the selection unchanged.
    for (std::size_t i = 1; i < V.WifiItems.size(); ++i) {
        if (V.WifiItems[i] == name) {
            V.WifiIndex = static_cast<int>(i);
            V.WifiText = name;
            return;
        }
    }
}

void TOnyxSetupModel::ApplyInventory(const Json& answer) {
    // Captured before the list is replaced. Typed text is kept only when no item was selected
    // (index -1).
    const std::string remembered = SelectedSsid();
    const std::string typed = V.WifiIndex < 0 ? V.WifiText : "";

    Json fleet = answer;
    // An answer without observed_devices keeps the previous ones, so observed rows survive answers
    // that omit them.
    if (!answer.contains("observed_devices") && FFleet.contains("observed_devices")) {
        fleet["observed_devices"] = FFleet["observed_devices"];
    }
    FFleet = std::move(fleet);
    if (answer.contains("fleet_api")) FFleetApi = Integer(answer, "fleet_api");

    // The list is rebuilt only when the answer carries networks, always with the pseudo network
    // first. If the list changed, the remembered network is selected again; failing that, the only
    // real network (["A"] gives [pseudo, "A"], so "A" is selected), or the pseudo network when
    // there are several. Typed text overrides all of these.
    if (answer.contains("networks")) {
        std::vector<std::string> items{std::string(kPseudoNetwork)};
        for (const Json& network : Array(answer, "networks")) {
            if (network.is_string()) items.push_back(network.get<std::string>());
        }
        if (items != V.WifiItems) {
            V.WifiItems = items;
            V.WifiIndex = -1;
            V.WifiText.clear();
            SelectWifi(remembered);
            if (V.WifiIndex < 0) {
                if (items.size() == 2) {
                    SelectWifi(items[1]);
                } else if (items.size() > 2) {
                    V.WifiIndex = 0;
                    V.WifiText = items[0];
                }
            }
            if (!typed.empty()) {
                V.WifiIndex = -1;
                V.WifiText = typed;
            }
        }
    }
    FRegistryReady = JsonIsTrue(answer, "registry_ready");
    FAutoNumbering = JsonIsTrue(answer, "auto_numbering");
    V.InventoryHint = FAutoNumbering
                          ? "Tablety przypisane do wybranej sieci. Numer jest zajęty także po wyłączeniu tabletu."
                          : "Zaktualizuj szkolny SRV — nie obsługuje automatycznego numerowania. Następnie wybierz "
                            "„Odśwież”.";
    FillFleetList();

    // During an active add session, a device is announced once when it is not revoked, is on the
    // session network, has a number from 1 to 99, and was not active at AddNewClick. Pushing its
    // id to FBeforeActive stops it from being announced again.
    if (V.AddPanel && FSessionActive) {
        std::vector<std::string> announced;
        for (const Json& device : Array(answer, "devices")) {
            if (!device.is_object()) continue;
            const std::string id = Text(device, "id");
            const std::int64_t number = Integer(device, "number");
            if (id.empty() || JsonIsTrue(device, "revoked") || Text(device, "wifi_ssid") != FSessionSsid ||
                number < 1 || number > 99 || Contains(FBeforeActive, id)) {
                continue;
            }
            FBeforeActive.push_back(id);
            announced.push_back(TwoDigits(number));
        }
        if (!announced.empty()) {
            std::string names;
            for (const std::string& name : announced) names += (names.empty() ? "" : ", ") + name;
            ShowStatus(names + " — Tablet jest przygotowany do pracy. SRV potwierdził przypisanie. Można zalogować "
                               "ucznia.");
        }
    }
    UpdateControls();
}

void TOnyxSetupModel::FillFleetList() {
    const std::string ssid = SelectedSsid();
    std::vector<TOnyxRow> produced;
    // Collected from every device, on any network and revoked ones too, so observed tablets never
    // reuse a registered number.
    std::vector<std::int64_t> registeredNumbers;
    for (const Json& device : Array(FFleet, "devices")) {
        if (device.is_object()) registeredNumbers.push_back(Integer(device, "number"));
    }
    for (const Json& device : Array(FFleet, "devices")) {
        if (!device.is_object() || Text(device, "wifi_ssid") != ssid) continue;
        TOnyxRow row;
        row.id = Text(device, "id");
        row.key = row.id;
        row.caption = TwoDigits(Integer(device, "number"));
        row.model = Text(device, "model");
        row.version = Text(device, "version").empty() ? "Brak raportu" : Text(device, "version");
        row.build = Integer(device, "build") < 1 ? "Brak raportu" : std::to_string(Integer(device, "build"));
        row.state = JsonIsTrue(device, "revoked") ? "Usunięty" : "Zarejestrowany";
        row.lastContact = Text(device, "last_contact_at").empty() ? "Brak połączenia" : Text(device, "last_contact_at");
        produced.push_back(std::move(row));
    }
    // Observed rows appear only when no real network is selected. The pattern accepts "onyx-" with
    // 1 to 99 and any leading zeros, in any case: "ONYX-007" gives 7 and the caption "ONYX-07",
    // while "onyx-0" and "onyx-100" do not match. Numbers that are registered or already listed
    // are skipped.
    if (ssid.empty()) {
        static const Regex observedName("^onyx-(0*[1-9][0-9]?)\\z", Regex::IgnoreCase);
        std::vector<std::int64_t> used;
        for (const Json& device : Array(FFleet, "observed_devices")) {
            if (!device.is_object()) continue;
            const auto match = observedName.Search(Text(device, "name"));
            if (!match) continue;
            const std::int64_t number = std::stoll((*match)[1]);
            if (std::find(registeredNumbers.begin(), registeredNumbers.end(), number) != registeredNumbers.end() ||
                std::find(used.begin(), used.end(), number) != used.end()) {
                continue;
            }
            used.push_back(number);
            TOnyxRow row;
            row.caption = TwoDigits(number);
            row.key = "observed:" + row.caption;
            row.model = "Brak raportu";
            row.version = Text(device, "version").empty() ? "Brak raportu" : Text(device, "version");
            // A result of 0 from OnyxBuildFromVersionCode is shown as "no report".
            const std::int64_t build = OnyxBuildFromVersionCode(Text(device, "version"), Integer(device, "version_code"));
            row.build = build == 0 ? "Brak raportu" : std::to_string(build);
            row.state = "Starszy — obserwacja";
            row.lastContact = Text(device, "seen_at");
            produced.push_back(std::move(row));
        }
    }
    // Rows keep their check marks: an existing key is updated in place, a
    // new one appended, a vanished one removed. Each row carries its own id,
    // so the ids can never slip against the rows.
    for (TOnyxRow& row : produced) {
        // Merging by key keeps each row's check mark across refreshes. A produced row that matches
        // an existing key overwrites it and takes over its checked flag.
        auto existing = std::find_if(V.Rows.begin(), V.Rows.end(), [&](const TOnyxRow& r) { return r.key == row.key; });
        if (existing != V.Rows.end()) {
            row.checked = existing->checked;
            *existing = row;
        } else {
            V.Rows.push_back(row);
        }
    }
    // Rows whose key no longer appears in the produced list are removed.
    std::erase_if(V.Rows, [&](const TOnyxRow& r) {
        return std::none_of(produced.begin(), produced.end(), [&](const TOnyxRow& p) { return p.key == r.key; });
    });
}

void TOnyxSetupModel::UpdateControls() {
    // Locked means busy with anything other than a poll, so background polling does not grey out
    // the form.
    const bool locked = Locked();
    const bool token = !FToken.Empty();
    V.LoginPanel = !token;
    V.NetworkPanel = token;
    V.LoginEnabled = !locked;
    V.CloseAddEnabled = !locked;
    V.ConnectEnabled = !locked && FServerId > 0 && !FRspo.empty();
    V.WifiEnabled = !locked && !V.AddPanel && !FSessionActive;
    V.AddNetworkEnabled = V.WifiEnabled && FFleetApi > 0;
    // Accepting is allowed only for the network the candidate hash was checked for.
    V.AcceptUpdateEnabled = !locked && !FCandidateHash.empty() && SelectedSsid() == FUpdateSsid;
    V.RefreshEnabled = !locked && token;
    V.KioskPinEnabled = !locked && token;
    V.AddNewEnabled = !locked && token && FRegistryReady && FAutoNumbering && !SelectedSsid().empty();
    V.AddNewVisible = !V.AddPanel;
    // Sending the APK requires the add panel, every AddNew condition and a valid release version.
    V.SendApkEnabled = V.AddPanel && V.AddNewEnabled && !FReleaseVersion.empty();
    V.AllTabletsChecked = !V.Rows.empty() && std::all_of(V.Rows.begin(), V.Rows.end(), [](const TOnyxRow& r) {
        return r.checked;
    });
    V.AllTabletsEnabled = !locked && !V.Rows.empty();
    V.RevokeEnabled = !locked && FRegistryReady &&
                      std::any_of(V.Rows.begin(), V.Rows.end(), [](const TOnyxRow& r) { return r.checked; });
}

// Auto-connect happens once, on the first show after ConfigureSchool set it.
void TOnyxSetupModel::FormShow() {
    if (FAutoConnect) {
        FAutoConnect = false;
        Request("connect", "{}");
    }
}

bool TOnyxSetupModel::FormCloseQuery() {
    // Returns true only when nothing is running and no add session is open, or when closing the
    // session already failed. During a poll, RequestDone closes the window afterwards. With a
    // session open, "close" is sent, and RequestDone closes the window if it succeeds.
    if (FBusy && FRefreshing) {
        FClosing = true;
        return false;
    }
    if (FBusy) return false;
    if (FSessionActive && !FCloseFailed) {
        FClosing = true;
        Request("close", "{}");
        return false;
    }
    return true;
}

void TOnyxSetupModel::FormDestroy() {
    Cleanse(V.Password);
    FToken.Clear();
    if (!FIni.empty()) {
        std::error_code ec;
        fs::remove(FIni, ec);
        FIni.clear();
    }
    FFleet = Json::object();
}

void TOnyxSetupModel::ConnectClick() { Request("connect", "{}"); }

void TOnyxSetupModel::WifiChange() {
    FillFleetList();
    UpdateControls();
    CheckForUpdate();
}

// The name must be 1 to 32 bytes, not characters ("Łódź" counts 7), with no byte below 0x20. Index
// 0, the pseudo network, cannot be saved. An existing name is simply selected.
void TOnyxSetupModel::AddNetworkClick() {
    if (!V.AddNetworkEnabled) return;
    const std::string name(Trim(V.WifiText));
    if (name.empty() || V.WifiIndex == 0) {
        ShowStatus("Wpisz nazwę sieci w polu u góry i wybierz „Dodaj sieć”.");
        return FHost.FocusWifi();
    }
    if (name.size() > 32) return ShowStatus("Nazwa Wi-Fi musi mieć od 1 do 32 bajtów.");
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return ShowStatus("Nazwa Wi-Fi zawiera znak sterujący.");
    }
    for (std::size_t i = 1; i < V.WifiItems.size(); ++i) {
        if (V.WifiItems[i] == name) {
            SelectWifi(name);
            return WifiChange();
        }
    }
    Request("network-save", WriteJson(Json{{"ssid", name}}));
}

void TOnyxSetupModel::RefreshClick() {
    // Clearing FUpdateSsid makes the inventory's follow-up run an update check.
    FUpdateSsid.clear();
    Request("inventory", "{}");
}

void TOnyxSetupModel::SelectAllClick(bool checked) {
    for (TOnyxRow& row : V.Rows) row.checked = checked;
    UpdateControls();
}

void TOnyxSetupModel::FleetItemChecked(std::size_t row, bool checked) {
    // An out-of-range row index is ignored, but the controls are still recomputed.
    if (row < V.Rows.size()) V.Rows[row].checked = checked;
    UpdateControls();
}

void TOnyxSetupModel::AddNewClick() {
    if (!V.AddNewEnabled) return;
    // Snapshots the active device ids, so that only tablets registered after this point are
    // announced.
    FBeforeActive.clear();
    for (const Json& device : Array(FFleet, "devices")) {
        if (device.is_object() && !JsonIsTrue(device, "revoked")) FBeforeActive.push_back(Text(device, "id"));
    }
    FTransferAfterStart = false;
    FSessionSsid = SelectedSsid();
    const std::string host = [&] {
        std::string_view rest = FBase;
        if (const auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
        rest = rest.substr(0, rest.find_first_of(":/"));
        return std::string(rest);
    }();
    const std::size_t dots = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
    V.AddressPrefix = dots == 3 ? "http://" + host.substr(0, host.rfind('.')) + "." : "http://";
    V.AddressTail.clear();
    V.AddHelp = "Na tablecie: połącz Wi-Fi „" + FSessionSsid + "”, następnie otwórz Aplikacje → BOOXDrop.";
    V.AddPanel = true;
    V.SessionInfo = "Wpisz końcówkę adresu pokazanego w BOOXDrop i wybierz „Pobierz aplikację na ONYX”.";
    UpdateControls();
    StartAddSession();
}

// Returns without a message when locked or when registry, numbering or network is missing. The
// body lists the reserved numbers from the current fleet.
void TOnyxSetupModel::StartAddSession() {
    if (Locked() || !FRegistryReady || !FAutoNumbering || SelectedSsid().empty()) return;
    Json body = Json::object();
    body["reserved_numbers"] = ReservedNumbers(FFleet);
    body["ssid"] = SelectedSsid();
    Request("start", WriteJson(body));
}

void TOnyxSetupModel::SendApkClick() {
    if (!V.SendApkEnabled) return;
    // During a poll, the send is deferred as the "transfer" action and replayed from RequestDone.
    if (FBusy && FRefreshing) return Request("transfer", "");
    std::string address;
    try {
        address = NormalizeBooxDropAddress(V.AddressTail, FBase);
    } catch (const SetupError& error) {
        return ShowStatus(error.what());
    }
    // An expired or missing session is started first, and the send follows when "start" succeeds.
    if (!FSessionActive) {
        FTransferAfterStart = true;
        return StartAddSession();
    }
    // FBusy is set without FRefreshing, so everything stays locked until TransferDone.
    FBusy = true;
    UpdateControls();
    FHost.StartTransfer(FReleaseVersion, address);
}

void TOnyxSetupModel::TransferDone(std::optional<std::string> failure) {
    FBusy = false;
    if (!failure) {
        V.Status = "KorvaneONX.apk przesłany i sprawdzony. Dokończ instalację na tablecie.";
        V.SessionInfo =
            "Na tablecie:\r\n1. BOOXDrop → Odebrane / Receive → KorvaneONX.apk.\r\n2. Android może sprawdzić "
            "aplikację. Poczekaj, potem wybierz Zainstaluj lub Aktualizuj → Otwórz.\r\n3. Wpisz numer NA TABLECIE, "
            "np. 01. Po przypisaniu zobaczysz ONYX-01 i logowanie ucznia.\r\nTablet, który ma już numer, zachowa go "
            "po aktualizacji. Lista powyżej odświeża się automatycznie.";
    } else {
        ShowStatus(*failure);
    }
    UpdateControls();
}

void TOnyxSetupModel::CloseAddClick() {
    if (Locked()) return;
    FTransferAfterStart = false;
    // An open session is closed on the server first; the panel hides when "close" succeeds.
    if (FSessionActive) return Request("close", "{}");
    V.AddPanel = false;
    UpdateControls();
}

void TOnyxSetupModel::PairingTimerTimer() {
    // No tick runs while a request or transfer is in progress, so expiry is checked late rather
    // than during it.
    if (FBusy) return;
    if (FSessionActive && FHost.Ticks() >= FSessionExpires) {
        FSessionActive = false;
        ShowStatus("Czas dodawania minął. Aby kontynuować, ponów „Pobierz aplikację na ONYX”.");
        UpdateControls();
    }
    // Each tick while connected polls the inventory, which is how new tablets get announced.
    if (!FToken.Empty()) Request("inventory", "{}");
}

void TOnyxSetupModel::RevokeDeviceClick() {
    if (!V.RevokeEnabled) return;
    std::vector<std::string> ids;
    std::string captions;
    for (const TOnyxRow& row : V.Rows) {
        // Observed rows (empty id) and rows already marked removed are skipped.
        if (!row.checked || row.id.empty() || row.state == "Usunięty") continue;
        ids.push_back(row.id);
        captions += (captions.empty() ? "" : ", ") + row.caption;
    }
    if (ids.empty()) return ShowStatus("Zaznacz zarejestrowany tablet, który ma zostać usunięty.");
    if (!FHost.Confirm("Oznaczyć jako usunięte: " + captions +
                       "? Te instalacje stracą dostęp. Numery będzie można ponownie wykorzystać. Historia i prace "
                       "uczniów pozostaną.")) {
        return;
    }
    // Polls went on while the question was open: the tablets are those the
    // person chose, sent only while the school's list is still confirmed.
    if (FToken.Empty() || !FRegistryReady || (FBusy && !FRefreshing)) return ShowStatus(std::string(kRevokeStale));
    FRevokeIds = std::move(ids);
    Request("revoke", WriteJson(Json{{"id", FRevokeIds.front()}, {"confirmed", true}}));
}

void TOnyxSetupModel::KioskPinButtonClick() {
    if (!V.KioskPinEnabled) return;
    // The timer is stopped while the PIN dialog is open, and restarted only if a token still
    // exists.
    V.PairingTimer = false;
    std::optional<std::string> pin = FHost.AskKioskPin();
    if (pin) {
        Request("kiosk-pin", *pin);
        // Request has already copied the PIN into a SecretText, so the local copy is cleansed
        // here.
        Cleanse(*pin);
    }
    if (!FToken.Empty()) V.PairingTimer = true;
}

void TOnyxSetupModel::CheckForUpdate() {
    if (FBusy) return;
    // Moving to another network hides the old candidate before the new answer arrives.
    if (FUpdateSsid != SelectedSsid()) {
        FCandidateHash.clear();
        V.AcceptUpdateVisible = false;
        V.ApprovedBuild = "ONX: sprawdzanie zatwierdzonego buildu…";
    }
    // A fleet_api of 1 or below means the server cannot report update state.
    if (FFleetApi > 1) {
        if (!SelectedSsid().empty()) {
            FUpdateSsid = SelectedSsid();
            Request("update-check", WriteJson(Json{{"ssid", FUpdateSsid}}));
        } else {
            V.ApprovedBuild = "ONX: wybierz sieć";
        }
    } else {
        V.ApprovedBuild = "Aktualizacja ONX: zaktualizuj SRV";
    }
}

void TOnyxSetupModel::ApplyUpdateState(const Json& answer) {
    V.ApprovedBuild = "ONX: brak zatwierdzonego buildu";
    FCandidateHash.clear();
    V.AcceptUpdateVisible = false;
    // Missing or non-object parts become empty objects, so the lookups below give "" or 0.
    const Json current = answer.contains("current") && answer["current"].is_object() ? answer["current"] : Json::object();
    const Json candidate =
        answer.contains("candidate") && answer["candidate"].is_object() ? answer["candidate"] : Json::object();
    if (Integer(current, "build") > 0) {
        V.ApprovedBuild = "ONX " + Text(current, "version_name") + " · build " + Text(current, "build") +
                          (JsonIsTrue(current, "approved") ? " — zatwierdzony" : " — wstrzymany");
    }
    if (JsonIsTrue(candidate, "available")) {
        FCandidateHash = Text(candidate, "sha256");
        V.AcceptUpdateVisible = true;
        V.AcceptUpdateCaption =
            "Dostępny " + Text(candidate, "version_name") + " build " + Text(candidate, "build") + " — akceptuj";
    }
    if (!Text(candidate, "message").empty()) ShowStatus(Text(candidate, "message"));
    UpdateControls();
}

void TOnyxSetupModel::AcceptUpdateClick() {
    if (!V.AcceptUpdateEnabled) return;
    ShowStatus("SRV pobiera i sprawdza APK. Zatwierdzenie obejmie wszystkie przypisane tablety tej sieci, także "
               "wyłączone.");
    // The hash sent is the one from the last update check for this same network, which
    // AcceptUpdateEnabled enforces.
    Request("update-approve", WriteJson(Json{{"ssid", SelectedSsid()}, {"sha256", FCandidateHash}}));
}

}  // namespace korvane::onyx
