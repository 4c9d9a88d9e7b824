/*
 * Walks the setup form through its states against a scripted backend and saves a picture of each
 * state. ScriptedBackend fills every backend hook with a lambda that gives a canned answer, and
 * runInstallation hands the operation to ScriptedRun, which may report progress and take a picture
 * in the middle of a run. TWalk is shared by the lambdas and the walk: it carries the manual
 * clock, the failure flag for the next installation and the written files. WriteWizardScreenshots
 * drives the controller step by step, running each group of clicks inside form.Forward and then
 * taking a Shot. It then shows the standalone dialogs and hands the same walk to the tablet and
 * SAL picture writers.
 */
#include "window/uSetupScreenshots.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "window/uSetupDatabasePassword.h"
#include "window/uSetupMain.h"
#include "window/uSetupOffscreen.h"
#include "window/uSetupSalScreenshots.h"
#include "window/uSetupTabletsScreenshots.h"
#include "window/uSetupUpgradeApproval.h"


#include <functional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Design size of the window in the pictures; the narrow-window picture later keeps the height and
// drops the width to 980.
constexpr int kShotWidth = 1180;
constexpr int kShotHeight = 820;
// Fixed sample values shown in the answers and dialogs: the install root, the typed key and the
// school name.
constexpr const char* kRoot = "/opt/korvane/ProgramFiles/KORVANE";
constexpr const char* kKey = "ABCDE-FGHIJ-KLMNO-PQRST-UVW12";
constexpr const char* kSchool = "Szkoła Podstawowa nr 12 im. Marii Skłodowskiej-Curie w Łodzi";

Json Release() {
    return {{"version", "0.9.9"}, {"channel", "stable"}, {"school_office", true}, {"profile", "full"}};
}

// When teacher is true, installation_mode is "components", otherwise "first_install". Either
// answer lists nine components and one server.
Json Inspection(bool teacher) {
    Json answer = {{"ok", true},
                   {"school_name", kSchool},
                   {"rspo", "123456"},
                   {"installation_mode", teacher ? "components" : "first_install"},
                   {"release", Release()},
                   {"components", Json::array({"KorvaneSRV", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR",
                                               "KorvaneLIB", "KorvaneBRD", "KorvaneTMS", "KorvaneSAL",
                                               "KorvaneONX"})},
                   {"servers", Json::array({Json{{"id", 41}, {"aktywny", 1}}})}};
    return answer;
}

// Progress text in the shape the progress callback receives: the current stage with status START,
// plus the step table.
std::string Snapshot(const std::string& stage, const Json& steps) {
    return WriteJson({{"stage", stage}, {"status", "START"}, {"steps", steps}});
}

// Extends the screenshot writer with the clock the backend hands to the form, and with a flag that
// makes the next installation run fail.
struct TWalk : TScreenshotWriter {
    platform::ManualClock clock;
    bool failNextRun = false;
};

std::string ScriptedRun(TWalk& walk, const std::string& components, const InstallationCallbacks& callbacks);

// The lambdas capture walk by reference, so walk must outlive the form. WriteWizardScreenshots
// declares walk before form, so the form is destroyed first.
TSetupBackend ScriptedBackend(TWalk& walk) {
    TSetupBackend backend;
    backend.updateInstaller = [&walk](const std::string&) {
        // The first picture is taken from inside the installer check, and only while no file has
        // been written, so a repeated check adds no second picture.
        if (walk.files.empty()) walk.Shot("01-installer-check");
        return TInstallerUpdate{false, "KorvaneSETUP 0.9.9 jest aktualny dla wydania STABLE."};
    };
    backend.resolveAccess = [](const SecretText&, const SecretText& credentials) {
        // Empty credentials mean only the key is being resolved, and the answer asks for the first
        // login.
        if (credentials.Empty()) {
            return ParseAccessAnswer(
                {{"ok", true}, {"authentication_mode", "first"}, {"installation_mode", "first_install"}});
        }
        // Credentials containing the exact text "mode":"teacher" get the components inspection;
        // any other non-empty credentials get the first_install one.
        const bool teacher = credentials.View().find(R"("mode":"teacher")") != std::string_view::npos;
        return ParseAccessAnswer(Inspection(teacher));
    };
    backend.checkComputer = [](const std::string&, const ReleaseCheck&) {
        return TCheckResult{true,
                            "Windows 64-bit: potwierdzony.\r\nSkładnik instalacyjny Windows 64-bit: sprawdzony.\r\n"
                            "Wolne miejsce na dysku instalacji: 182,4 GB.\r\n"
                            "Publiczne HTTPS KORVANE: dostępne. WireGuard powstanie podczas instalacji.\r\n"
                            "Zalecane: stabilne LAN i wyłączone usypianie w czasie dostępności. Ustawień zasilania "
                            "nie zmieniono."};
    };
    backend.checkTunnel = [](const TTunnelProbe&) {
        return TCheckResult{true, "Połączenie z prywatnym VPS: dostępne."};
    };
    backend.runInstallation = [&walk](const InstallationRequest& request, const InstallationCallbacks& callbacks) {
        return ParseInstallAnswer(ScriptedRun(walk, request.components, callbacks));
    };
    // Fixed outcomes: no SAL receipt, no developer login, every file exists, the SAL station is
    // named, every launch succeeds and startup log lines are dropped.
    backend.salReceiptExists = [] { return false; };
    backend.developerLogin = [] { return std::optional<std::pair<std::string, SecretText>>(); };
    backend.fileExists = [](const fs::path&) { return true; };
    backend.salStationNamed = [] { return true; };
    backend.launch = [](const fs::path&, const std::vector<std::string>&) { return true; };
    backend.startupLogPath = [] { return fs::path("KorvaneSETUP-startup.log"); };
    backend.writeStartupLog = [](std::string_view, std::string_view) {};
    // The form reads time from this manual clock, which only ScriptedRun moves forward, so
    // elapsed-time text in the pictures is the same on every run.
    backend.clock = &walk.clock;
    backend.platformAddress = "https://platforma.korvane.pl";
    return backend;
}

// The scripted worker's answer text for an operation.
std::string ScriptedRun(TWalk& walk, const std::string& components, const InstallationCallbacks& callbacks) {
    {
        // The maintenance, tablet-update and program-sync operations get empty results before the
        // failure flag is checked, so failNextRun affects only installation runs.
        if (components == "@maintain-installed") {
            return WriteJson({{"ok", true},
                              {"result",
                               {{"messages", Json::array()},
                                {"upgrade", nullptr},
                                {"school_name", ""},
                                {"rspo", ""},
                                {"sal_school", ""},
                                {"sal_server", ""},
                                {"onyx_update", nullptr}}}});
        }
        if (components == "@onyx-update") {
            return WriteJson({{"ok", true}, {"result", {{"available", false}, {"items", Json::array()}}}});
        }
        if (components == "@sync-programs") {
            return WriteJson({{"ok", true},
                              {"result",
                               {{"version", "0.9.9"},
                                {"installed_components", Json::array()},
                                {"deferred_components", Json::array()}}}});
        }
        // A failing run carries retry_state "accepted" besides the error text; this is the answer
        // behind the failure picture.
        if (walk.failNextRun) {
            return WriteJson({{"ok", false},
                              {"error", "Nie udało się pobrać paczki KorvaneTMS. Sprawdź połączenie z internetem."},
                              {"retry_state", "accepted"}});
        }
        // An empty component list is the server installation; any non-empty list is a workstation
        // run.
        const bool server = components.empty();
        walk.clock.Advance(std::chrono::milliseconds(277000));  // 4:37 into the run
        if (server) {
            // The server run reports the stage tunnel-http-before-database with the earlier steps
            // OK. Picture 06 is taken right after that report and before the run returns, so it
            // shows the running state.
            callbacks.progress(Snapshot("tunnel-http-before-database",
                                        {{"manifest", "OK"},
                                         {"download-KorvaneSRV", "OK"},
                                         {"verify-KorvaneSRV", "OK"},
                                         {"vps-redeem", "OK"},
                                         {"wireguard-service", "OK"},
                                         {"runtime-KorvaneSRV", "OK"},
                                         {"tunnel-http-before-database", "START"}}));
            walk.Shot("06-installation-running");
            return WriteJson({{"ok", true},
                              {"result",
                               {{"message", "Serwer szkoły został zainstalowany."},
                                {"root", kRoot},
                                {"checks",
                                 {{"server", "PASS"},
                                  {"database", "PASS"},
                                  {"vps", "PASS"},
                                  {"lan", "PASS"},
                                  {"lan_detail", "Serwer szkoły odpowiada w sieci szkoły pod adresem 192.168.1.20."}}}}}});
        }
        // The workstation run reports one started step and answers with the two programs that the
        // walk ticks.
        callbacks.progress(Snapshot("runtime-KorvaneTCR", {{"runtime-KorvaneTCR", "START"}}));
        return WriteJson({{"ok", true},
                          {"result",
                           {{"message", "Programy zostały zainstalowane."},
                            {"root", kRoot},
                            {"installed_components", Json::array({"KorvaneTCR", "KorvaneBRD"})}}}});
    }
}

}  // namespace

// Creating the folder is the only step whose failure is turned into SetupError here.
std::vector<fs::path> WriteWizardScreenshots(const fs::path& folder, const std::string& buildIdentity) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw SetupError("Nie udało się utworzyć folderu zrzutów: " + folder.string());

    TWalk walk;
    walk.folder = folder;
    TInlineTasks tasks;
    TYesPrompts prompts;
    TSetupForm form(ScriptedBackend(walk), &prompts, &tasks);
    // walk.form is set after construction so that Shot can reach the form; it is cleared again
    // before the standalone dialogs are shot.
    walk.form = &form;
    auto& c = form.Controller();
    form.FormCreate(buildIdentity, "stable");
    form.show();
    // The offscreen screen is small; the pictures show the design size.
    form.resize(kShotWidth, kShotHeight);
    // The start-up check runs here; its scripted answer reports the installer as current and takes
    // picture 01.
    form.PrepareStartup();
    form.StartSelfUpdate();
    walk.Shot("02-key-entry");

    form.Forward([&] {
        c.CodeChange(kKey);
        c.InstallButtonClick();
    });
    walk.Shot("03-key-resolved");

    form.Forward([&] {
        c.LoginChange("sekretariat@sp12.lodz.pl");
        c.SecretChange(SecretText::Copy("482913"));
        c.InstallButtonClick();
    });
    walk.Shot("04-server-panel");

    form.Forward([&] {
        c.ServerConfirmClick(true);
        c.ServerContinueClick();  // the key was typed since: the installer is checked again first
        c.ServerContinueClick();
    });
    walk.Shot("05-computer-checked");

    form.Forward([&] { c.InstallButtonClick(); });
    walk.Shot("07-server-installed-teacher-login");

    form.Forward([&] {
        c.LoginChange("anna.nowak");
        c.SecretChange(SecretText::Copy("Haslo-Nauczyciela-1"));
        c.InstallButtonClick();
    });
    walk.Shot("08-teacher-programs");

    form.Forward([&] {
        // Rows are found by id, so the pictures do not depend on the order of the program list.
        auto& items = c.View().programList.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].id == "KorvaneTCR" || items[i].id == "KorvaneBRD") c.ProgramsClickCheck(static_cast<int>(i), true);
        }
        c.InstallButtonClick();
    });
    walk.Shot("09-workstation-installed");

    form.Forward([&] {
        auto& items = c.View().programList.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].id == "KorvaneTMS") c.ProgramsClickCheck(static_cast<int>(i), true);
        }
        // The flag is set before the click, so the run started by this click answers with a
        // failure.
        walk.failNextRun = true;
        c.InstallButtonClick();
    });
    walk.Shot("10-installation-failure");

    // 980 is below kLeftColumnMinWidth of 1050, so at 96 dpi LeftColumnShown returns false and
    // this picture shows the layout without the left column.
    form.resize(980, form.height());
    walk.Shot("11-narrow-window");

    // From here on, each picture names its dialog explicitly. Each dialog lives in its own block
    // and is destroyed right after its picture.
    walk.form = nullptr;
    {
        // The two approval dialogs differ only in the credentials text: teacher mode here, and
        // installed mode with a target version in the next block.
        TSetupUpgradeApproval approval(&form, kSchool, "123456", R"({"mode":"teacher"})", false);
        approval.show();
        walk.Shot("12-upgrade-approval", &approval);
    }
    {
        TSetupUpgradeApproval installed(&form, kSchool, "123456", R"({"mode":"installed","target_version":"1.0.0"})",
                                        false);
        installed.show();
        walk.Shot("13-upgrade-approval-installed", &installed);
    }
    {
        TSetupDatabasePassword password(
            &form, "Zapisane hasło administratora szkolnej bazy nie działa. Podaj aktualne hasło użytkownika root bazy KorvaneDB.");
        password.show();
        walk.Shot("14-database-password", &password);
    }
    // The tablet and SAL writers get the same walk, whose files are what this function returns.
    WriteTabletsScreenshots(walk, kSchool);
    WriteSalScreenshots(walk, kSchool);
    return walk.files;
}

}  // namespace korvane
