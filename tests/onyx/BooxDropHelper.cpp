// Runs one BOOXDrop transfer inside a network namespace for the tests and
// prints its outcome as one JSON line:
//   booxdrop_helper ADDRESS APK  ->  {"ok":..,"error":..,"progress":[..],"received_left":..}
#include "common/Json.h"
#include "onyx/uSetupBooxDrop.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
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
