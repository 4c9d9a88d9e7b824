#pragma once
// The school server installation: registers this computer with the central
// platform once (a killed run, a lost reply or a power cut never redeems a
// second code or makes a second identity), brings up the tunnel, installs
// programs and database in their fixed order, starts and accepts the
// server. Every failure carries the retry state of its moment.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolFinish.h"
#include "modules/School/KorvaneSchoolLan.h"
#include "modules/School/KorvaneSchoolPorts.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneServerIdentity.h"
#include "modules/WireGuard/KorvaneWireGuard.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct KorvaneSchoolRequest {
    SecretText code;  // school key or administrator recovery code, as typed
    std::string channel = "stable";
    std::int64_t replaceServer = 0;
    std::filesystem::path logDirectory;
    WipedJson auth;  // the window's credentials, passed to the central API unchanged
};

// The steps other engine modules own, and what the installation reaches of
// the machine; tests replace them.
struct KorvaneSchoolServerSteps {
    std::function<bool()> isAdministrator;
    std::function<KorvaneLanView()> lan;
    KorvanePortProbe ports = SystemPortProbe();
    KorvaneWgToolSource wireguardTools;
    // The tunnel's local address as the kernel routes it; empty: the kernel's.
    std::function<std::optional<std::string>(std::string_view expected)> tunnelAddress;
    int tunnelWaitSeconds = 60;
    // The installation root and the state folder; empty: the machine's.
    std::filesystem::path root;
    std::filesystem::path state;
    std::function<int()> databasePort;
    // The free bytes of the drive holding a folder (nothing: unreadable); empty: the system's.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeDiskBytes;

    // Empty members: the engine's own step.
    std::function<void(KorvaneEngine&, const std::filesystem::path& root, const KorvaneSchoolContext* context)>
        serviceOwnership;
    std::function<void(KorvaneEngine&, const std::filesystem::path& root, const KorvaneSchoolContext& context)>
        prepareNetwork;
    std::function<void(KorvaneEngine&, const std::filesystem::path& root, const std::string& app,
                       const Json& bootstrap, const KorvaneServerIdentity& identity)>
        clientProfile;
    // Starts the server and returns the acceptance checks; may update the
    // context (a corrected LAN endpoint).
    std::function<Json(KorvaneEngine&, const std::filesystem::path& root, KorvaneSchoolContext& context)>
        startAndAccept;
    KorvaneSchoolShortcutsStep shortcuts;
};

// Install-SetupSchool: either {components_only: true, root, log_path,
// message} when the server is already installed, or {log_path, message,
// checks, root, database_port}.
Json InstallSetupSchool(KorvaneEngine& engine, KorvaneSchoolRequest& request,
                        const KorvaneSchoolServerSteps& steps = {});

// The central platform's public site named in the final message.
inline constexpr const char* kKorvanePublicSite = "korvane.pl";

}  // namespace korvane
