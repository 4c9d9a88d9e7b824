// korvane-central: the reference central platform for tests and the demo.
//
//   korvane-central --data school-data.json --downloads DIR --cert PEM --key PEM
//                   [--listen 127.0.0.1:18443] [--admin 127.0.0.1:0]
//                   [--health 10.50.0.1:8788] [--journal FILE] [--state FILE]
//                   [--ready-file FILE] [--wg-interface NAME]
//
// --state keeps the school model across restarts (written after every
// change, read instead of --data when it exists). --ready-file receives the
// bound ports once every listener is up.
#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tools/central/CentralServer.h"
#include "tools/central/ReverseCheck.h"
#include "tools/shared/ToolMain.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

namespace {

using namespace korvane;
using namespace korvane::central;

// Every argument must be a --name followed by its value, and a flag with no value after it throws.
// A later repeat of the same name overwrites the earlier one.
std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) throw SetupError("Nieznany argument: " + name);
        args[name.substr(2)] = argv[++i];
    }
    return args;
}

// The fallback text goes through the same parser as a given value.
Endpoint EndpointArg(const std::map<std::string, std::string>& args, const std::string& name, const char* fallback) {
    const auto it = args.find(name);
    const auto endpoint = ParseEndpoint(it == args.end() ? fallback : it->second);
    if (!endpoint) throw SetupError("Nieprawidłowy adres --" + name);
    return *endpoint;
}

// A new school's tunnel address becomes a peer of the platform's interface.
void AddWireGuardPeer(const std::string& interfaceName, const Installation& installation) {
    platform::ProcessStart start;
    start.program = "wg";
    start.args = {"set", interfaceName, "peer", installation.wgPublicKey, "allowed-ips",
                  installation.wgAddress + "/32"};
    auto process = platform::Process::Start(start);
    // The wait is at most ten seconds. A timeout or a nonzero exit is only logged, so a failed
    // peer never stops the platform.
    const auto code = process.Wait(std::chrono::seconds(10));
    if (!code || *code != 0) {
        std::cerr << "wg set nie powiodło się dla " << installation.wgAddress << "\n";
    }
}

int Run(int argc, char** argv) {
    const auto args = ParseArgs(argc, argv);
    for (const char* required : {"data", "downloads", "cert", "key"}) {
        if (!args.contains(required)) throw SetupError(std::string("Brak argumentu --") + required);
    }
    // Without --state nothing persists. With it, an existing state file replaces --data as the
    // model's source.
    std::filesystem::path statePath = args.contains("state") ? args.at("state") : "";
    const bool resumeState = !statePath.empty() && std::filesystem::exists(statePath);
    auto model = LoadModel(resumeState ? statePath : std::filesystem::path(args.at("data")));

    FaultBoard faults;
    // Fault rules always come from --data, even when the model was resumed from --state. An
    // unreadable file, or one without a faults member, leaves the board empty.
    if (const auto data = platform::ReadFileLimited(args.at("data"), 16 * 1024 * 1024)) {
        if (const auto json = TryParseJson(*data); json && json->contains("faults")) {
            for (const auto& rule : (*json)["faults"]) faults.Add(FaultFromJson(rule));
        }
    }
    Journal journal(args.contains("journal") ? std::filesystem::path(args.at("journal")) : std::filesystem::path());
    // The clock handed to the API counts Unix seconds.
    InstallerApi api(std::move(model), DownloadArea(args.at("downloads")), [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    if (!statePath.empty()) {
        // The whole model is rewritten atomically after each change, so the state file holds
        // either the old or the new model.
        api.SetPersist([statePath](const CentralModel& current) {
            platform::WriteFileAtomic(statePath, WriteJson(ModelToJson(current)));
        });
    }
    if (args.contains("wg-interface")) {
        const auto name = args.at("wg-interface");
        api.SetPeerAdded([name](const Installation& installation) { AddWireGuardPeer(name, installation); });
        // With a tunnel of its own the platform proves the way back.
        api.SetReverseCheck([](const Installation& installation) { return ReachSchoolServer(installation); });
        // Peers registered before a restart come back with the state.
        for (const auto& school : api.Snapshot().schools) {
            // Each installation in the restored model is added again, whatever its status.
            for (const auto& installation : school.installations) AddWireGuardPeer(name, installation);
        }
    }

    CentralOptions options;
    options.https = EndpointArg(args, "listen", "127.0.0.1:18443");
    options.admin = EndpointArg(args, "admin", "127.0.0.1:0");
    options.certificate = args.at("cert");
    options.privateKey = args.at("key");
    // The health listener is optional; its empty fallback is never parsed, because this runs only
    // when --health was given.
    if (args.contains("health")) options.health = EndpointArg(args, "health", "");

    CentralServer server(api, faults, journal, options);
    server.Start();
    // The ports are read after Start, so a port 0, as in the admin default, reports the port
    // actually bound.
    const Json ready{{"https_port", server.HttpsPort()}, {"admin_port", server.AdminPort()},
                     {"health_port", server.HealthPort()}};
    if (args.contains("ready-file")) platform::WriteFileAtomic(args.at("ready-file"), WriteJson(ready) + "\n");
    std::cout << "korvane-central " << WriteJson(ready) << std::endl;

    tools::CatchStopSignals();
    if (args.contains("owner-pid")) tools::StopWhenOwnerEnds(std::stoi(args.at("owner-pid")));
    // The watcher turns a stop signal, or the owner process ending, into server.Stop, which lets
    // Wait below return.
    std::thread watcher([&server] {
        tools::WaitForStop();
        server.Stop();
    });
    server.Wait();
    // Raising the stop flag also ends the watcher's wait when the server stopped on its own,
    // before the watcher is joined.
    tools::StopRequested() = true;
    watcher.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return korvane::tools::ToolMain("korvane-central", [&] { return Run(argc, argv); });
}
