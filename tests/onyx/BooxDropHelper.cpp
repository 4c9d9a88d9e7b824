// Runs one BOOXDrop transfer inside a network namespace for the tests and
// prints its outcome as one JSON line:
//   booxdrop_helper ADDRESS APK  ->  {"ok":..,"error":..,"progress":[..],"received_left":..}
//   booxdrop_helper --through-central HTTP_WORKER VERSION ADDRESS
//     the whole transfer as the tablets window runs it: the release admitted
//     and the APK fetched from the central platform through the installer's
//     HTTP worker, then sent and read back  ->  {"ok":..,"error":..,"progress":[..]}
#include "common/Json.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/Downloads/KorvaneNetwork.h"
#include "onyx/uOnyxRelease.h"
#include "onyx/uSetupBooxDrop.h"
#include "platform/Clock.h"

#include <filesystem>
#include <iostream>

namespace {

int ThroughCentral(const std::filesystem::path& worker, const std::string& version, const std::string& address) {
    using namespace korvane;
    Json progress = Json::array();
    KorvaneNativeTransport transport(worker, platform::SystemClock());
    KorvaneNetwork network{transport, platform::SystemClock()};
    onyx::OnyxCentral central{network, onyx::OnyxDownloadsBase(), onyx::OnyxInstallerApiUrl()};
    const std::optional<std::string> failure = onyx::RunOnyxTransfer(
        central, version, address, onyx::OnyxTabletsCache(), [&](const std::string& text) { progress.push_back(text); });
    std::cout << WriteJson(Json{{"ok", !failure}, {"error", failure.value_or("")}, {"progress", progress}}) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--through-central") return ThroughCentral(argv[2], argv[3], argv[4]);
    if (argc != 3) return 2;
    korvane::Json out = korvane::Json::object();
    korvane::Json progress = korvane::Json::array();
    try {
        korvane::onyx::SendApkToBooxDrop(argv[1], argv[2], [&](const std::string& text) { progress.push_back(text); });
        out["ok"] = true;
        out["error"] = "";
    } catch (const std::exception& error) {
        out["ok"] = false;
        out["error"] = error.what();
    }
    out["progress"] = progress;
    out["received_left"] = std::filesystem::exists(std::string(argv[2]) + ".received");
    std::cout << korvane::WriteJson(out) << std::endl;
    return 0;
}
