#include "window/uSetupSalStart.h"

#include "common/Errors.h"
#include "net/uProfileIni.h"
#include "platform/Files.h"
#include "window/uKorvaneCaption.h"
#include "window/uSetupOffscreen.h"

#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <functional>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t kProfileLimit = 16384;
constexpr std::string_view kCameraChecking = "Sprawdzanie kamery…";

// Lets the window run (its job poll and camera timers) until done() holds
// or the bound passes; returns done().
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(50);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

void Reached(bool reached, const std::string& state, const std::string& said) {
    if (reached) return;
    throw SetupError("Przejście okna SAL nie osiągnęło stanu: " + state + "." + (said.empty() ? "" : " " + said));
}

}  // namespace

std::string SalProfileSchoolName(const fs::path& profile) {
    try {
        const auto text = platform::ReadFileLimited(profile, kProfileLimit);
        if (!text) return {};
        return net::FindIniValue(*text, "sal_install", "school_name").value_or("");
    } catch (const std::exception&) {
        // The rooms job reads the same profile and says what is wrong with it.
        return {};
    }
}

std::vector<TSalWalkStep> RunSalWalk(const fs::path& folder, const fs::path& profile, const std::string& identity,
                                     const sal::SalJobRunner& run) {
    sal::TSetupSalWindow window(nullptr, SalProfileSchoolName(profile), run);
    DecorateWindow(&window, identity, true);
    TScreenshotWriter writer{folder, {}, nullptr};
    std::vector<TSalWalkStep> steps;
    const auto shot = [&](const std::string& name, const std::string& summary) {
        writer.Shot(name, &window);
        steps.push_back({writer.files.back(), summary});
    };
    auto& state = window.State();
    const auto idle = [&] { return !state.JobRunning(); };

    window.show();
    // Every job is bounded by its own time-outs; these bounds only keep a
    // walk without a person from waiting for ever.
    Reached(RunUntil(idle, 2min), "lista sal", state.Status);
    Reached(!state.Rooms.empty() && state.Open(), "lista sal", state.Status);
    window.RoomsList()->setCurrentRow(0);
    shot("31-sal-rooms", state.Summary + " — " + state.Status);

    window.InstallButton()->click();
    // The job's answer is taken only by the window's poll, so the running
    // state stands until the event loop runs again.
    Reached(state.JobRunning(), "instalowanie", state.Status);
    shot("32-sal-installing", state.Status);
    Reached(RunUntil(idle, 10min), "sala przypisana", state.Status);
    Reached(state.CurrentRoom() > 0, "sala przypisana", state.Status);
    shot("33-sal-installed", state.Current + " — " + state.Status);

    Reached(RunUntil([&] { return idle() && state.CameraStatus != kCameraChecking; }, 1min), "obraz kamery",
            state.CameraStatus);
    Reached(state.Preview.has_value(), "obraz kamery", state.CameraStatus);
    shot("34-sal-camera", state.Current + " — " + state.CameraStatus);
    window.close();
    return steps;
}

int RunSalStationWindow(const fs::path& profile, const std::string& identity, const sal::SalJobRunner& run) {
    sal::TSetupSalWindow window(nullptr, SalProfileSchoolName(profile), run);
    DecorateWindow(&window, identity, true);
    window.show();
    window.exec();
    return 0;
}

}  // namespace korvane
