/*
 * Produces screenshots of the tablets setup window by driving a TOnyxSetupForm through its login,
 * connected, add, app-sent and kiosk-PIN states, with in-process lambdas in place of a school
 * server and a tablet. ScriptedFleet answers each fleet request by its action, and
 * WriteTabletsScreenshots wires it, together with fixed transfer, confirm and PIN answers, into
 * TOnyxServices. Each step acts on the model, waits for the form to go idle, rebinds, and checks
 * with Reached that the expected state holds before it saves a shot. A walk that goes astray
 * therefore stops with a SetupError instead of saving a picture of the wrong state.
 */
#include "window/uSetupTabletsScreenshots.h"

#include "onyx/qt/uSetupKioskPin.h"
#include "onyx/qt/uSetupOnyx.h"
#include "common/Errors.h"

namespace korvane {
namespace {

using onyx::FleetOutcome;
using onyx::FleetRequest;

Json Device(const std::string& id, int number, const std::string& ssid, const std::string& contact) {
    // Builds one registry device record; only id, number, SSID and last contact vary, and every
    // other field is fixed.
    return Json{{"id", id},          {"number", number}, {"wifi_ssid", ssid}, {"model", "Note Air3 C"},
                {"version", "0.9.9"}, {"build", 17},      {"revoked", false}, {"last_contact_at", contact}};
}

// What a school server with one classroom network and two tablets answers.
FleetOutcome ScriptedFleet(const FleetRequest& request) {
    FleetOutcome outcome;
    // Every outcome carries the same session token and base address, whatever the action.
    outcome.token = SecretText::Copy("scripted-session");
    outcome.base = "https://192.168.1.10:8788";
    if (request.action == "start") {
        outcome.answer = Json{{"ok", true}, {"valid_seconds", 600}};
    } else if (request.action == "kiosk-pin" || request.action == "close") {
        outcome.answer = Json{{"ok", true}};
    } else if (request.action == "update-check") {
        outcome.answer = Json{{"ok", true},
                              {"current", Json{{"version_name", "0.9.9"}, {"build", 17}, {"approved", true}}},
                              {"candidate", Json{{"available", false}}}};
    } else {
        // Any action not matched above, including an empty one, gets the registry listing of one
        // network and two devices; the connected check below depends on exactly this (two rows,
        // that SSID selected).
        outcome.answer = Json{{"ok", true}, {"fleet_api", 2}, {"registry_ready", true}, {"auto_numbering", true}};
        outcome.answer["networks"] = Json::array({"Szkoła-5G"});
        outcome.answer["devices"] = Json::array({Device("a1", 1, "Szkoła-5G", "2026-12-13 08:05"),
                                                 Device("b2", 2, "Szkoła-5G", "2026-12-13 08:11")});
    }
    return outcome;
}

// A picture of a state the walk did not reach would show something else.
void Reached(bool reached, const std::string& state) {
    // The message is Polish for the tablets window transition not reaching the named state, which
    // is one of the Polish labels passed by the walk below.
    if (!reached) throw SetupError("Przejście okna tabletów nie osiągnęło stanu: " + state + ".");
}

}  // namespace

void WriteTabletsScreenshots(TScreenshotWriter& writer, const std::string& schoolName) {
    onyx::TOnyxServices services;
    // Every fleet request goes to the scripted answers; nothing leaves the process.
    services.request = [](FleetRequest request) { return ScriptedFleet(request); };
    services.transfer = [](const std::string&, const std::string&, const onyx::OnyxProgress& progress)
        -> std::optional<std::string> {
        // Reports one finished progress line and returns an empty optional, without using the two
        // string arguments.
        progress("Wysyłanie KorvaneONX.apk do tabletu: 100%.");
        return std::nullopt;
    };
    services.confirm = [](const std::string&) { return true; };
    services.kioskPin = [] { return std::optional<std::string>("2580"); };
    // The developer login yields an empty optional, while confirm always agrees and the kiosk PIN
    // is a fixed value.
    services.developerLogin = [] { return std::optional<onyx::KorvaneLogin>(); };

    onyx::TOnyxSetupForm form(nullptr, services);
    // Login and password are empty here, so the form has to stop at the login panel with no
    // network panel shown.
    form.ConfigureSchool(1000, "123456", schoolName, "", "", "0.9.9");
    form.show();
    form.resize(980, 720);
    form.WaitIdle();
    const auto& v = form.Model().View();
    Reached(v.LoginPanel && !v.NetworkPanel, "logowanie");
    writer.Shot("15-tablets-login", &form);

    // The operator's own account, as the main window hands it over.
    form.ConfigureSchool(1000, "123456", schoolName, "operator.it", "Haslo-Operatora-1", "0.9.9");
    // Each step below calls WaitIdle before Bind, so the Reached check and the shot both read the
    // view after the form has settled.
    form.Model().FormShow();
    form.WaitIdle();
    form.Bind();
    Reached(v.NetworkPanel && v.Rows.size() == 2 && form.Model().SelectedSsid() == "Szkoła-5G", "połączono");
    writer.Shot("16-tablets-connected", &form);

    form.Model().AddNewClick();
    form.WaitIdle();
    form.Bind();
    Reached(v.AddPanel && form.Model().SessionActive(), "dodawanie");
    writer.Shot("17-tablets-add-window", &form);

    form.Model().EditView().AddressTail = "57";  // after the prefix of the school server's network
    form.Model().SendApkClick();
    form.WaitIdle();
    form.Bind();
    Reached(v.Status.starts_with("KorvaneONX.apk przesłany"), "aplikacja wysłana");
    writer.Shot("18-tablets-app-sent", &form);

    form.Model().KioskPinButtonClick();
    form.WaitIdle();
    form.Bind();
    Reached(v.Status.starts_with("Zapisano wspólny PIN"), "PIN kiosku");
    writer.Shot("19-tablets-kiosk-pin-saved", &form);

    // The PIN dialog is parented to the form and shot on its own. It is closed first, then the add
    // window, and the form last.
    onyx::TKioskPinForm pin(&form);
    pin.show();
    writer.Shot("20-kiosk-pin-dialog", &pin);
    pin.close();
    form.Model().CloseAddClick();
    form.WaitIdle();
    form.close();
}

}  // namespace korvane
