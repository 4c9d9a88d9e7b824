#pragma once
// The engine's per-process state in a worker, passed to every engine
// operation: the clock, the stage log (secrets, progress file, step
// states), the network, the known folders, the paths that the request or
// the driving script names, and the platform services. Nothing of it comes
// from the environment or a global.
#include "modules/Downloads/KorvaneNetwork.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "platform/Clock.h"
#include "platform/KnownFolders.h"
#include "platform/OwnedFolder.h"
#include "platform/Services.h"

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

namespace korvane {

struct KorvaneEnginePaths {
    // The installer executable: it carries every HTTP request of the engine
    // (one "--http-worker" process each) and is the version the release
    // must match.
    std::filesystem::path installer;
    // The run's work folder (progress and question files); empty: none.
    std::filesystem::path workFolder;
    // The same folder, opened once by the worker host: every read and write
    // there goes through it (the user can swap the folder's name, root must
    // not follow). Absent outside a worker run.
    const platform::OwnedFolder* workFiles = nullptr;
};

struct KorvaneEngine {
    KorvaneEngine(platform::Clock& clock, KorvaneTransport& transport, platform::KnownFolders folders,
                  KorvaneEnginePaths paths, platform::Services services = {})
        : clock(clock),
          log(clock),
          network{transport, clock},
          folders(std::move(folders)),
          paths(std::move(paths)),
          services(std::move(services)) {}
    KorvaneEngine(const KorvaneEngine&) = delete;
    KorvaneEngine& operator=(const KorvaneEngine&) = delete;

    platform::Clock& clock;
    KorvaneSetupLogContext log;
    KorvaneNetwork network;
    platform::KnownFolders folders;
    KorvaneEnginePaths paths;
    platform::Services services;
    // Called at each durable step of a package transaction with its name;
    // tests end the process there to prove recovery.
    std::function<void(std::string_view step)> transactionProbe;
};

}  // namespace korvane
