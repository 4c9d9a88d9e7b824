// The window run modes, the entry point of the window module: the SAL
// installation marker with its self-elevation, then the window that the
// command line and the marker select.
#include "window/uKorvaneWindowModule.h"

#include "common/Errors.h"
#include "platform/Elevation.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "window/uKorvaneCaption.h"
#include "backend/uSetupChannel.h"
#include "window/uSetupMain.h"
#include "window/uSetupDemoSchoolLife.h"
#include "window/uSetupDemoWalk.h"
#include "sal/uSetupSalSession.h"
#include "sal/uSetupSalWorker.h"
#include "window/uSetupSalStart.h"
#include "window/uSetupScreenshots.h"
#include "update/qt/uProgramUpdateForm.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSalMarkerFile = "KorvaneSAL-install.ini";
constexpr const char* kDialogCaption = "KORVANE SETUP";

bool HasDisplay() {
    return platform::NonEmptyEnvironmentValue("DISPLAY") || platform::NonEmptyEnvironmentValue("WAYLAND_DISPLAY");
}

// Without a display the windows run offscreen; a modal box would then wait
// for nobody, so its text goes to the standard error instead.
bool Headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

void ShowInformation(const QString& text) {
    if (Headless()) {
        std::cerr << text.toStdString() << '\n';
        return;
    }
    QMessageBox::information(nullptr, kDialogCaption, text);
}

bool SalMarkerPresent(const fs::path& exe) {
    std::error_code ec;
    return fs::exists(exe.parent_path() / kSalMarkerFile, ec);
}

QIcon ApplicationIcon(const fs::path& exe) {
    auto table = platform::ReadResourceTable(exe);
    if (!table) return {};
    auto icon = table->Find("RT_ICON", "MAINICON");
    if (!icon) return {};
    QPixmap pixmap;
    pixmap.loadFromData(icon->data(), static_cast<uint>(icon->size()));
    return QIcon(pixmap);
}

std::string Variable(const char* name) { return platform::EnvironmentValue(name).value_or(""); }

// The demo without a person: the wizard against the configured central
// platform, one screenshot and one summary line per state.
int RunDemoWalkMode(const fs::path& folder, const std::string& identity, int argc, char** argv) {
    try {
        const std::string channel = OwnSetupChannel(std::vector<std::string>(argv + 1, argv + argc));
        const TDemoAccess access{Variable(kDemoKeyVariable), Variable(kDemoEmailVariable), Variable(kDemoPinVariable),
                                 Variable(kDemoInstallVariable) == "1",
                                 {Variable(kDemoTeacherVariable), Variable(kDemoTeacherPasswordVariable),
                                  Variable(kDemoTabletVariable), Variable(kDemoWifiVariable)},
                                 {Variable(kDemoSchoolLifeVariable), Variable(kDemoSchoolRspoVariable),
                                  Variable(kDemoSchoolPasswordVariable)}};
        const auto steps = RunDemoWalk(folder, identity, channel, access);
        for (const auto& step : steps) {
            std::cout << step.screenshot.string() << "\n  "
                      << (step.status.empty() ? step.view.mapStatus.caption + " — " + step.view.accessStatus.caption
                                              : step.status)
                      << "\n";
        }
        // The installation's own account of what it did; without a key, the
        // maintenance's account of the installed programs.
        for (const auto& step : steps) {
            if ((access.install && step.name == kDemoInstalledStep) ||
                (access.key.empty() && step.name == kDemoMaintenanceStep) || step.name == kDemoUpgradedStep ||
                step.name == kDemoRestoredStep) {
                std::cout << step.view.memo.Text() << "\n";
            }
        }
    } catch (const std::exception& error) {
        ShowInformation(QString::fromUtf8(error.what()));
        return 1;
    }
    return 0;
}

// The main setup window: creation, the shell's decorations, the start-up
// preparation and the installer check, then the event loop.
int RunSetupWindow(int argc, char** argv, const std::string& identity, QApplication& app) {
    if (const auto folder = platform::NonEmptyEnvironmentValue(kScreenshotsVariable)) {
        try {
            for (const auto& file : WriteWizardScreenshots(*folder, identity)) std::cerr << file.string() << '\n';
        } catch (const std::exception& error) {
            ShowInformation(QString::fromUtf8(error.what()));
            return 1;
        }
        return 0;
    }
    if (const auto folder = platform::NonEmptyEnvironmentValue(kDemoWalkVariable)) {
        return RunDemoWalkMode(*folder, identity, argc, argv);
    }
    // Without a screen nobody could answer the window; it would wait forever.
    if (Headless()) {
        ShowInformation(QString("Okno instalatora KORVANE SETUP wymaga ekranu. Bez ekranu ustaw %1 na folder, aby "
                                "zapisać zrzuty kolejnych kroków okna.")
                            .arg(kScreenshotsVariable));
        return 0;
    }
    std::string channel;
    try {
        channel = OwnSetupChannel(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        ShowInformation(QString::fromUtf8(error.what()));
        return 0;
    }
    TSetupForm form(DefaultSetupBackend());
    form.FormCreate(identity, channel);
    DecorateWindow(&form, identity, true);
    form.show();
    form.PrepareStartup();
    form.StartSelfUpdate();
    app.exec();
    return 0;
}

// The station window from a prepared stick, its jobs run by run.
int RunStationMode(const fs::path& exe, const std::string& identity, const sal::SalJobRunner& run) {
    const fs::path profile = exe.parent_path() / kSalMarkerFile;
    try {
        // As root, only a folder that nobody else can change receives the walk's pictures.
        if (const auto folder = platform::TrustedSeam(kDemoWalkVariable)) {
            for (const auto& step : RunSalWalk(*folder, profile, identity, run)) {
                std::cout << step.screenshot.string() << "\n  " << step.summary << "\n";
            }
            return 0;
        }
    } catch (const std::exception& error) {
        ShowInformation(QString::fromUtf8(error.what()));
        return 1;
    }
    return RunSalStationWindow(profile, identity, run);
}

// Nobody could answer the station window without a screen; nothing is asked
// for then, not even the consent.
bool StationWindowWithoutScreen() {
    if (!Headless() || platform::NonEmptyEnvironmentValue(kDemoWalkVariable)) return false;
    ShowInformation(QString("Okno instalowania SAL wymaga ekranu. Bez ekranu ustaw %1 na folder, aby przejść "
                            "je bez udziału osoby i zapisać zrzuty kolejnych kroków.")
                        .arg(kDemoWalkVariable));
    return true;
}

void DecorateApplication(const fs::path& exe) {
    QApplication::setWindowIcon(ApplicationIcon(exe));
    QApplication::setApplicationName("KorvaneSETUP");
}

// A person started the stick: the window stays theirs, on their screen (an
// elevated program gets no display), and its jobs run in the elevated half,
// started once with the administrator's consent.
int RunStationForUser(int argc, char** argv, const fs::path& exe, const std::string& identity) {
    // The elevated restart of an elevator that did not make us an administrator.
    const bool restarted = argc >= 2 && argv[1] == sal::kSalElevatedSwitch;
    QApplication app(argc, argv);
    if (restarted) {
        ShowInformation(QString::fromStdString(std::string(sal::kSalConsentRefused)));
        return 0;
    }
    if (StationWindowWithoutScreen()) return 0;
    std::unique_ptr<sal::TSalElevatedSession> session;
    try {
        session = sal::TSalElevatedSession::Start(exe);
    } catch (const std::exception& error) {
        // Refused consent, an elevated half that ended, or a work folder
        // that could not be made: each says so in its own sentence.
        ShowInformation(QString::fromUtf8(error.what()));
        return 0;
    }
    DecorateApplication(exe);
    sal::TSalElevatedSession& elevated = *session;
    return RunStationMode(exe, identity, [&elevated](const sal::TSalSetupJobRequest& request) {
        return elevated.Run(request);
    });
}

int RunWindows(int argc, char** argv, KorvaneWindowKind window, const std::string& identity) {
    const fs::path exe = platform::SelfExecutable();
    if (!platform::EnvironmentValue("QT_QPA_PLATFORM") && !HasDisplay()) {
        platform::SetEnvironmentValue("QT_QPA_PLATFORM", "offscreen");
    }

    if (SalMarkerPresent(exe)) {
        if (!platform::IsAdministrator()) return RunStationForUser(argc, argv, exe, identity);
        // The elevated half of a person's station window: no window of its own.
        if (argc >= 2 && argv[1] == sal::kSalElevatedSwitch) {
            if (argc != 4) return 1;
            return sal::RunSalSession(argv[2], argv[3],
                                      sal::DefaultSalJobRunner(exe.parent_path() / kSalMarkerFile, sal::WorkerSalInstaller()));
        }
    }

    QApplication app(argc, argv);
    DecorateApplication(exe);
    if (window == KorvaneProgramUpdateWindow) {
        return update::RunProgramUpdateWindow(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (SalMarkerPresent(exe)) {
        // Started as an administrator: window and jobs in this process.
        if (StationWindowWithoutScreen()) return 0;
        return RunStationMode(exe, identity,
                              sal::DefaultSalJobRunner(exe.parent_path() / kSalMarkerFile, sal::WorkerSalInstaller()));
    }
    return RunSetupWindow(argc, argv, identity, app);
}

}  // namespace
}  // namespace korvane

extern "C" int KorvaneWindowMain(const KorvaneWindowStart* start) {
    try {
        return korvane::RunWindows(start->argc, start->argv, static_cast<KorvaneWindowKind>(start->window),
                                   start->buildIdentity);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
    } catch (...) {
        std::cerr << "Okno instalatora zakończyło się nieoczekiwanym błędem.\n";
    }
    return 1;
}
