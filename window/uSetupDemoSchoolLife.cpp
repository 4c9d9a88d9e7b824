#include "window/uSetupDemoSchoolLife.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "window/uSetupMain.h"
#include "window/uSetupOffscreen.h"
#include "window/uSetupRestore.h"
#include "window/uSetupUpgradeApproval.h"

#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <functional>
#include <optional>

namespace korvane {
namespace {

constexpr int kShotWidth = 1180;
constexpr int kShotHeight = 820;

// The walk's pictures of the dialogs, taken as the person fills them in.
using TRecordWidget = std::function<void(const std::string& name, QWidget* widget)>;

// Agrees like TYesPrompts; fills the approval and the restore dialogs as a
// person would and pictures them.
class TSchoolLifePrompts : public TYesPrompts {
public:
    TSchoolLifePrompts(const TDemoSchoolLife& life, TRecordWidget record) : FLife(life), FRecord(std::move(record)) {}

    TSetupForm* form = nullptr;
    std::string approvalShot, restoreShot;

    bool ApproveUpgrade(const std::string& schoolName, const std::string& rspo, SecretText& authentication,
                        bool restore) override {
        TSetupUpgradeApproval dialog(form, schoolName, rspo, authentication.View(), restore);
        dialog.show();
        if (!dialog.Rspo()->isReadOnly()) dialog.Rspo()->setText(QString::fromStdString(FLife.rspo));
        dialog.Password()->setText(QString::fromStdString(FLife.password));
        if (!approvalShot.empty()) FRecord(approvalShot, &dialog);
        authentication = ApprovedAuthentication(authentication.View(), dialog.Rspo()->text().toStdString(),
                                                FLife.password);
        dialog.Password()->clear();
        return true;
    }

    // Everything the point holds, with its database: the separate,
    // confirmed choice of the dialog.
    std::optional<std::string> ChooseRestore(const std::string& returnInfo) override {
        const auto point = TryParseJson(returnInfo);
        if (!point || !point->is_object()) throw SetupError("Okno przywracania nie otrzymało punktu powrotu.");
        TSetupRestore dialog(form, *point, std::chrono::minutes(0));
        dialog.show();
        if (!restoreShot.empty()) FRecord(restoreShot, &dialog);
        dialog.askDatabase = [](const std::string&) { return true; };
        dialog.DatabaseButton()->click();
        if (!dialog.DatabaseChosen()) throw SetupError("Okno przywracania nie przyjęło odtworzenia bazy.");
        return dialog.Choice().Selection(true);
    }

private:
    const TDemoSchoolLife& FLife;
    TRecordWidget FRecord;
};

void Reached(bool reached, const std::string& state, const TSetupView& view) {
    if (!reached) {
        throw SetupError("Przejście okna nie osiągnęło stanu: " + state + ". Okno: " + view.accessStatus.caption +
                         " " + view.memo.Text());
    }
}

// A stage of the operation itself (not of the checks before it) is on the
// progress map: the server is stopped and the school is changing.
bool Running(const std::string& snapshot) {
    const auto progress = TryParseJson(snapshot);
    if (!progress || !progress->is_object()) return false;
    const auto steps = progress->find("steps");
    if (steps == progress->end() || !steps->is_object()) return false;
    for (const auto& [stage, status] : steps->items()) {
        if (stage == "upgrade-stop-server" || stage == "upgrade-backup" || stage == "database-schema-upgrade" ||
            stage.starts_with("runtime-")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<TDemoStep> RunDemoSchoolLife(const std::filesystem::path& folder, const std::string& buildIdentity,
                                         const std::string& channel, const TDemoAccess& access) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw SetupError("Nie udało się utworzyć folderu zrzutów: " + folder.string());
    const bool upgrade = access.life.step == "upgrade";
    if (!upgrade && access.life.step != "restore") {
        throw SetupError("Nieznany krok pokazu szkoły: " + access.life.step + " (upgrade albo restore).");
    }

    std::vector<TDemoStep> steps;
    TScreenshotWriter shots{folder, {}, nullptr};
    TSetupForm* shown = nullptr;
    const auto recordWidget = [&](const std::string& name, QWidget* widget) {
        shots.Shot(name, widget);
        steps.push_back({name, shots.files.back(), shown->Controller().View()});
    };
    TSchoolLifePrompts prompts(access.life, recordWidget);

    // The running upgrade is pictured from its own progress, once.
    bool runningShot = false;
    TSetupBackend backend = DefaultSetupBackend();
    const TSetupBackend::Runner run = backend.runInstallation;
    backend.runInstallation = [&, run](const InstallationRequest& request, const InstallationCallbacks& callbacks) {
        InstallationCallbacks watched = callbacks;
        watched.progress = [&, inner = callbacks.progress](const std::string& snapshot) {
            if (inner) inner(snapshot);
            if (upgrade && !runningShot && Running(snapshot)) {
                runningShot = true;
                recordWidget("16-aktualizacja-w-toku", nullptr);
            }
        };
        return run(request, watched);
    };

    TInlineTasks tasks;
    TSetupForm form(std::move(backend), &prompts, &tasks);
    shown = &form;
    shots.form = &form;
    prompts.form = &form;
    auto& c = form.Controller();
    const auto record = [&](const std::string& name) { recordWidget(name, nullptr); };

    form.FormCreate(buildIdentity, channel);
    form.show();
    form.resize(kShotWidth, kShotHeight);
    form.PrepareStartup();

    if (upgrade) {
        // After the installer check the window keeps the installed programs
        // current; the newer school release it finds on the way is approved
        // with the school's account, the current version kept as the return
        // point, and the upgrade runs.
        prompts.approvalShot = "15-aktualizacja-zatwierdzenie";
        form.StartSelfUpdate();
        form.Bind();
        if (!runningShot) throw SetupError("Przejście nie zobaczyło trwającej aktualizacji szkoły.");
        Reached(c.View().memo.Text().find("Szkola zostala zaktualizowana") != std::string::npos,
                "aktualizacja zakończona", c.View());
        record(kDemoUpgradedStep);
        return steps;
    }

    form.StartSelfUpdate();
    // The installed school asks for a teacher's own login.
    form.Forward([&] {
        c.CodeChange(access.key);
        c.InstallButtonClick();
    });
    if (c.View().authMode != 1) form.Forward([&] { c.AuthModeChange(1); });
    form.Forward([&] {
        c.LoginChange(access.tablets.teacher);
        c.SecretChange(SecretText::Copy(access.tablets.password));
        c.InstallButtonClick();
    });
    Reached(c.View().returnButton.visible && c.View().returnButton.enabled, "przycisk przywracania", c.View());
    prompts.restoreShot = "18-przywracanie-okno";
    prompts.approvalShot = "19-przywracanie-zatwierdzenie";
    form.Forward([&] { c.ReturnButtonClick(); });
    Reached(c.State().FInstallationFinished &&
                c.View().memo.Text().find("Odtworzono baze i programy") != std::string::npos,
            "przywracanie zakończone", c.View());
    record(kDemoRestoredStep);
    return steps;
}

}  // namespace korvane
