// The real backend of the setup window: the access resolution, the checks,
// the worker runs and the few files the window looks at itself.
#include "window/uSetupSeams.h"

#include "window/uSetupAccess.h"
#include "onyx/uKorvaneLoginFile.h"
#include "common/Encoding.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "worker/uSetupStartupLog.h"

#include <chrono>

namespace korvane {
namespace {

namespace fs = std::filesystem;

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<std::pair<std::string, SecretText>> ReadDeveloperLogin() {
    auto read = onyx::ReadKorvaneLoginFile();
    if (!read) return std::nullopt;
    return std::make_pair(std::move(read->login), std::move(read->password));
}

bool SalReceiptExists() {
    const auto folders = platform::GetKnownFolders();
    for (const fs::path& root : {folders.programW6432, folders.programFiles}) {
        if (!root.empty() && Exists(root / "KORVANE" / "KorvaneSAL" / ".korvane-installation.json")) return true;
    }
    return false;
}

bool Launch(const fs::path& program, const std::vector<std::string>& args) {
    try {
        platform::Process::Start({program, args, program.parent_path()});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string PlatformAddress() {
    const auto hosts = net::CentralHosts();
    return hosts.empty() ? std::string() : "https://" + std::string(hosts.front());
}

}  // namespace

TSetupBackend DefaultSetupBackend() {
    TSetupBackend backend;
    backend.resolveAccess = [](const SecretText& key, const SecretText& credentials) {
        return credentials.Empty() ? ResolveSchoolKey(key) : ResolveAccess(key, credentials);
    };
    backend.updateInstaller = [](const std::string& channel) { return UpdateInstaller(channel); };
    backend.checkComputer = [](const std::string& channel, const ReleaseCheck& probe) {
        ComputerCheckSeams seams;
        seams.releaseCheck = probe;
        return CheckComputer(channel, seams);
    };
    backend.checkTunnel = [](const TTunnelProbe& probe) {
        TunnelCheckSeams seams;
        seams.probe = probe;
        return CheckTunnel(seams);
    };
    backend.runInstallation = RunInstallationWorker;
    backend.salReceiptExists = SalReceiptExists;
    backend.developerLogin = ReadDeveloperLogin;
    backend.fileExists = Exists;
    // The station name of SAL is kept by the station identity, which this
    // build does not carry yet; an unnamed station is asked for its name.
    backend.salStationNamed = [] { return false; };
    backend.launch = Launch;
    backend.startupLogPath = StartupLogPath;
    backend.writeStartupLog = WriteStartupLog;
    backend.clock = &platform::SystemClock();
    backend.platformAddress = PlatformAddress();
    return backend;
}

}  // namespace korvane
