#include "window/uSetupDemoWalk.h"

#include "common/Errors.h"
#include "window/uSetupMain.h"
#include "window/uSetupOffscreen.h"

namespace korvane {
namespace {

constexpr int kShotWidth = 1180;
constexpr int kShotHeight = 820;

}  // namespace

std::vector<TDemoStep> RunDemoWalk(const std::filesystem::path& folder, const std::string& buildIdentity,
                                   const std::string& channel, const TDemoAccess& access) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw SetupError("Nie udało się utworzyć folderu zrzutów: " + folder.string());

    TInlineTasks tasks;
    TYesPrompts prompts;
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
    record("01-instalator-sprawdzony");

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
        record("05-serwer-zainstalowany");
    }
    return steps;
}

}  // namespace korvane
