#include "window/uSetupDemoWalk.h"

#include "common/Errors.h"
#include "onyx/qt/uSetupKioskPin.h"
#include "onyx/qt/uSetupOnyx.h"
#include "window/uSetupDemoSchoolLife.h"
#include "window/uSetupMain.h"
#include "window/uSetupOffscreen.h"

#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <functional>

namespace korvane {
namespace {

constexpr int kShotWidth = 1180;
constexpr int kShotHeight = 820;
// Nobody types it on a tablet here; any 4 to 12 digits would do.
constexpr const char* kDemoKioskPin = "2580";

// Agrees like TYesPrompts; the tablets button runs `openOnyx`.
class TDemoPrompts : public TYesPrompts {
public:
    std::function<void()> openOnyx;
    void OpenOnyx() override {
        if (openOnyx) openOnyx();
    }
};

// A picture of a state the walk did not reach would show something else; the
// window's own status line says why it stopped.
void Reached(bool reached, const std::string& state, const onyx::TOnyxView& view) {
    if (!reached) {
        throw SetupError("Przejście okna tabletów nie osiągnęło stanu: " + state + ". Okno tabletów: " + view.Status);
    }
}

// The tablets window against the school server just installed and a real
// tablet on its network: the teacher's login, a network, the add window, the
// app sent and read back, the kiosk PIN.
void WalkTablets(TSetupForm& main, const TDemoTablets& demo,
                 const std::function<void(const std::string&, QWidget*, const std::string&)>& record) {
    onyx::TOnyxServices services = onyx::DefaultOnyxServices();
    onyx::TOnyxSetupForm* window = nullptr;
    services.confirm = [](const std::string&) { return true; };
    // The PIN dialog as the person fills it in, saved with its own button.
    services.kioskPin = [&]() -> std::optional<std::string> {
        onyx::TKioskPinForm dialog(window);
        dialog.show();
        dialog.Pin()->setText(kDemoKioskPin);
        dialog.RepeatPin()->setText(kDemoKioskPin);
        record("13-tablety-pin-kiosku-okno", &dialog, "Szkolny PIN wyjścia z kiosku");
        dialog.SaveButtonClick();
        if (dialog.result() != QDialog::Accepted) {
            throw SetupError("Okno PIN-u kiosku nie przyjęło PIN-u: " + dialog.ErrorLabel()->text().toStdString());
        }
        std::string pin = dialog.Pin()->text().toStdString();
        dialog.Pin()->clear();
        dialog.RepeatPin()->clear();
        return pin;
    };
    services.developerLogin = [] { return std::optional<onyx::KorvaneLogin>(); };
    onyx::TOnyxSetupForm form(&main, services);
    window = &form;
    ConfigureOnyxWindow(form, main.Controller());
    auto& model = form.Model();
    const auto& v = model.View();
    form.resize(980, 720);
    Reached(v.LoginPanel && v.Login == demo.teacher, "logowanie nauczyciela", v);
    record("07-tablety-logowanie", &form, v.ConnectionHint);

    // Shown with the teacher's login, the window connects at once.
    form.show();
    form.WaitIdle();
    form.Bind();
    Reached(v.NetworkPanel && !model.Token().empty(), "połączono ze szkołą", v);
    record("08-tablety-polaczono", &form, v.Status);

    model.EditView().WifiIndex = -1;
    model.EditView().WifiText = demo.wifi;
    model.AddNetworkClick();
    form.WaitIdle();
    form.Bind();
    Reached(model.SelectedSsid() == demo.wifi, "sieć zapisana", v);
    record("09-tablety-siec-zapisana", &form, v.Status);

    model.AddNewClick();
    form.WaitIdle();
    form.Bind();
    Reached(v.AddPanel && model.SessionActive(), "okno dodawania", v);
    record("10-tablety-okno-dodawania", &form, v.Status);

    model.EditView().AddressTail = demo.tablet;
    model.SendApkClick();
    form.WaitIdle();
    form.Bind();
    Reached(v.Status.starts_with("KorvaneONX.apk przesłany i sprawdzony"), "aplikacja wysłana", v);
    record("11-tablety-aplikacja-wyslana", &form, v.Status);

    // The poll that the window runs every three seconds finds the tablet.
    model.PairingTimerTimer();
    form.WaitIdle();
    form.Bind();
    // The tablet reports the app it was just sent.
    const std::string& release = main.Controller().State().FReleaseVersion;
    Reached(v.Status.find("Tablet jest przygotowany do pracy") != std::string::npos &&
                std::any_of(v.Rows.begin(), v.Rows.end(),
                            [&](const onyx::TOnyxRow& row) { return row.version == release; }),
            "tablet zarejestrowany z wersją " + release, v);
    record("12-tablety-tablet-zarejestrowany", &form, v.Status);

    model.KioskPinButtonClick();
    form.WaitIdle();
    form.Bind();
    Reached(v.Status.starts_with("Zapisano wspólny PIN"), "PIN kiosku", v);
    record("14-tablety-pin-kiosku", &form, v.Status);

    model.CloseAddClick();
    form.WaitIdle();
    form.close();
}

}  // namespace

std::vector<TDemoStep> RunDemoWalk(const std::filesystem::path& folder, const std::string& buildIdentity,
                                   const std::string& channel, const TDemoAccess& access) {
    if (!access.life.step.empty()) return RunDemoSchoolLife(folder, buildIdentity, channel, access);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw SetupError("Nie udało się utworzyć folderu zrzutów: " + folder.string());

    TInlineTasks tasks;
    TDemoPrompts prompts;
    TSetupForm form(DefaultSetupBackend(), &prompts, &tasks);
    TScreenshotWriter shots{folder, {}, &form};
    std::vector<TDemoStep> steps;
    auto& c = form.Controller();
    auto record = [&](const std::string& name) {
        shots.Shot(name);
        steps.push_back({name, shots.files.back(), c.View()});
    };

    form.FormCreate(buildIdentity, channel);
    form.show();
    form.resize(kShotWidth, kShotHeight);
    form.PrepareStartup();
    form.StartSelfUpdate();
    record(kDemoMaintenanceStep);
    if (access.key.empty()) return steps;

    form.Forward([&] {
        c.CodeChange(access.key);
        c.InstallButtonClick();
    });
    record("02-klucz-szkoly");

    form.Forward([&] {
        c.LoginChange(access.email);
        c.SecretChange(SecretText::Copy(access.pin));
        c.InstallButtonClick();
    });
    record("03-panel-serwera");

    form.Forward([&] {
        c.ServerConfirmClick(true);
        c.ServerContinueClick();
    });
    // Typing the key re-arms the installer check; the second click then runs
    // the computer check.
    if (!c.View().preflightMemo.caption.starts_with("Windows 64-bit")) {
        form.Forward([&] { c.ServerContinueClick(); });
    }
    record("04-kontrola-komputera");
    if (access.install) {
        // The window's own installation run, waited for to its end.
        form.Forward([&] { c.InstallButtonClick(); });
        record(kDemoInstalledStep);
    }
    if (access.install && access.tablets.Wanted()) {
        // The installed school asks for a teacher's own login; with it the
        // tablets button appears.
        form.Forward([&] {
            c.LoginChange(access.tablets.teacher);
            c.SecretChange(SecretText::Copy(access.tablets.password));
            c.InstallButtonClick();
        });
        record("06-logowanie-nauczyciela");
        if (!c.View().onyxButton.visible || !c.View().onyxButton.enabled) {
            throw SetupError("Po zalogowaniu nauczyciela nie ma przycisku tabletów: " + c.View().accessStatus.caption);
        }
        bool opened = false;
        prompts.openOnyx = [&] {
            opened = true;
            WalkTablets(form, access.tablets, [&](const std::string& name, QWidget* window, const std::string& status) {
                shots.Shot(name, window);
                steps.push_back({name, shots.files.back(), c.View(), status});
            });
        };
        form.Forward([&] { c.OnyxButtonClick(); });
        if (!opened) throw SetupError("Przycisk tabletów nie otworzył okna tabletów.");
    }
    return steps;
}

}  // namespace korvane
