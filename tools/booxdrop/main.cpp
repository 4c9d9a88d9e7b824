// A reference BOOXDrop tablet: the file-transfer page of a BOOX tablet as the
// installer uses it (device, upload into a folder, media list, read-back),
// over plain HTTP, with switches that make it misbehave the way a tablet can.
//
//   booxdrop-tablet ADDRESS PORT STORAGE [--truncate-readback] [--change-byte]
//                   [--longer-readback] [--slow-upload] [--no-model]
//                   [--lowercase-name] [--no-list] [--refuse-upload]
//                   [--register-at http://HOST:PORT --wifi SSID]
//
// With --register-at the tablet behaves as if the person installed the app
// at once: as soon as "KorvaneONX.apk" has arrived it announces itself to
// that school server in network SSID (the server admits it only during its
// open add window) and prints what the server answered.
// Prints "ready" once it listens; stops on SIGTERM.
#include "common/Json.h"
#include "tools/shared/ServerStart.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using korvane::Json;

namespace {

constexpr std::string_view kTabletRoot = "/storage/emulated/0/";

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The storage path below the tablet's root, nothing for any other path.
std::optional<fs::path> Local(const fs::path& storage, const std::string& tabletPath) {
    if (!tabletPath.starts_with(kTabletRoot)) return std::nullopt;
    const fs::path relative = fs::path(tabletPath.substr(kTabletRoot.size())).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    return storage / relative;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: booxdrop-tablet ADDRESS PORT STORAGE [faults]\n";
        return 2;
    }
    const std::string address = argv[1];
    const int port = std::stoi(argv[2]);
    const fs::path storage = argv[3];
    std::set<std::string> faults;
    std::string schoolServer, wifi;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--register-at" || arg == "--wifi") && i + 1 < argc) {
            (arg == "--wifi" ? wifi : schoolServer) = argv[++i];
        } else {
            faults.insert(arg);
        }
    }
    auto fault = [&](const char* name) { return faults.contains(name); };
    // The app reports the version its manifest names (the stand-in APK is a
    // stored archive whose manifest is plain text).
    auto announce = [&](const std::string& model, const std::string& apk) {
        auto manifest = [&](const std::string& key) {
            const std::size_t at = apk.find("\n" + key + "=");
            if (at == std::string::npos) return std::string();
            const std::size_t from = at + key.size() + 2;
            return apk.substr(from, apk.find('\n', from) - from);
        };
        Json body{{"ssid", wifi}, {"model", model}};
        const std::string version = manifest("versionName"), code = manifest("versionCode");
        if (!version.empty() && !code.empty() && code.size() < 12 &&
            code.find_first_not_of("0123456789") == std::string::npos) {
            body["version"] = version;
            body["version_code"] = std::stoll(code);
        }
        httplib::Client school(schoolServer);
        school.set_connection_timeout(5);
        const auto reply = school.Post("/api/v1/onyx/devices/register", korvane::WriteJson(body), "application/json");
        std::cout << "register: " << (reply ? std::to_string(reply->status) + " " + reply->body : "no answer")
                  << std::endl;
    };

    httplib::Server server;
    server.Get("/api/device", [&](const httplib::Request&, httplib::Response& res) {
        Json device = Json::object();
        if (!fault("--no-model")) device["model"] = "Note Air3 C";
        device["deviceName"] = "BOOX";
        res.set_content(korvane::WriteJson(device), "application/json");
    });
    server.Post("/api/storage/upload", [&](const httplib::Request& req, httplib::Response& res) {
        if (fault("--refuse-upload") || !req.has_file("file") || !req.has_file("dir")) {
            res.status = 403;
            return;
        }
        if (fault("--slow-upload")) std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto file = req.get_file_value("file");
        const std::string dir = req.get_file_value("dir").content;
        std::string name = fs::path(file.filename).filename().string();
        if (dir.find('/') != std::string::npos || dir.find("..") != std::string::npos || name.empty() ||
            name == "..") {
            res.status = 400;
            return;
        }
        if (fault("--lowercase-name")) std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        fs::create_directories(storage / dir);
        std::ofstream(storage / dir / name, std::ios::binary | std::ios::trunc) << file.content;
        res.set_content(R"({"result":"ok"})", "application/json");
        if (!schoolServer.empty() && name == "KorvaneONX.apk") announce("Note Air3 C", file.content);
    });
    server.Get("/api/media/list", [&](const httplib::Request& req, httplib::Response& res) {
        const auto args = korvane::TryParseJson(req.get_param_value("args"));
        if (!args || !args->is_object() || korvane::JsonString(*args, "mediaType") != "Download") {
            res.status = 400;
            return;
        }
        Json list = Json::array();
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(storage / "Download", ec)) entries.push_back(entry);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.last_write_time() > b.last_write_time(); });
        for (const auto& entry : entries) {
            list.push_back(Json::object({{"path", std::string(kTabletRoot) + "Download/" +
                                                      entry.path().filename().string()},
                                         {"size", entry.file_size()}}));
        }
        Json answer = Json::object();
        if (!fault("--no-list")) answer["data"] = Json::object({{"list", list}, {"total", list.size()}});
        res.set_content(korvane::WriteJson(answer), "application/json");
    });
    server.Get("/api/storage/file", [&](const httplib::Request& req, httplib::Response& res) {
        const std::optional<fs::path> local = Local(storage, req.get_param_value("args"));
        std::error_code ec;
        if (!local || !fs::is_regular_file(*local, ec)) {
            res.status = 404;
            return;
        }
        std::string bytes = ReadAll(*local);
        if (fault("--truncate-readback") && !bytes.empty()) bytes.pop_back();
        if (fault("--change-byte") && !bytes.empty()) bytes[bytes.size() / 2] ^= 1;
        if (fault("--longer-readback")) bytes += "extra bytes after the file";
        res.set_content(bytes, "application/octet-stream");
    });

    if (!server.bind_to_port(address, port)) {
        std::cerr << "cannot listen on " << address << ":" << port << "\n";
        return 1;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    korvane::tools::WaitUntilListening({&server});
    std::cout << "ready" << std::endl;
    listener.join();
    return 0;
}
