#pragma once
// The school server's WireGuard tunnel "KorvaneSchool" to the central server:
// the system's WireGuard tools, the server key (created once, never
// replaced), the protected tunnel configuration (written once, afterwards
// only compared), the refusal of any local route that collides with the
// tunnel network, the tunnel service, and the wait until the central health
// endpoint answers through the tunnel. Only the central server's /32 is
// routed into the tunnel; no other route is ever changed.
#include "modules/WireGuard/KorvaneWgChecks.h"
#include "modules/KorvaneEngine.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr const char* kKorvaneWgTunnel = "KorvaneSchool";
inline constexpr const char* kKorvaneWgService = "WireGuardTunnel$KorvaneSchool";
inline constexpr const char* kKorvaneWgVpsAddress = "10.50.0.1";
inline constexpr const char* kKorvaneWgKeyFile = "wireguard-key.dpapi";
inline constexpr const char* kKorvaneWgConfigFile = "KorvaneSchool.conf.dpapi";
// After a crash, the tunnel and the school server are started again after this delay.
inline constexpr unsigned kKorvaneServiceRestartMs = 5'000;
// The installer's run mode that is the tunnel service.
inline constexpr const char* kKorvaneWgServiceSwitch = "--wireguard-tunnel-service";

// The system's tools: `wg` and the user-space tunnel `wireguard-go`.
struct KorvaneWgTools {
    std::filesystem::path exe;  // wireguard-go
    std::filesystem::path wg;
};

// Where the tools are looked for and which package each must come from.
struct KorvaneWgToolSource {
    std::filesystem::path exe = "/usr/bin/wireguard-go";
    std::string exePackage = "wireguard-go";
    std::filesystem::path wg = "/usr/bin/wg";
    std::string wgPackage = "wireguard-tools";
    std::filesystem::path packageDatabase = "/var/lib/dpkg";
};

struct KorvaneWgRoute {
    std::string vps;
    std::string local;
};

KorvaneWgTools GetWgTools(const KorvaneWgToolSource& source = {});

// The installer copy the tunnel service runs: root's own file in the program
// folder, so that deleting or replacing the file the person started (in a
// Downloads folder, on a stick) neither breaks nor takes over the tunnel.
std::filesystem::path KorvaneWgServiceProgram(const KorvaneEngine& engine);

// Trimmed standard output; the input reaches the tool on its standard input
// only (keys never appear on a command line).
std::string InvokeWgTool(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
                         std::string_view inputText = {},
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

std::string NewSetupWireGuardKey(KorvaneEngine& engine, const KorvaneWgTools& tools,
                                 const std::filesystem::path& state);

void TestSetupWgNetwork(KorvaneEngine& engine, const std::filesystem::path& state,
                        const std::optional<KorvaneWgPeer>& peer);

void InstallSetupWireGuard(KorvaneEngine& engine, const KorvaneWgTools& tools, const std::filesystem::path& state,
                           const KorvaneWgPeer& peer, std::string_view expectedPublicKey);

struct KorvaneWgRouteOptions {
    std::string expectedAddress;
    std::filesystem::path wgExe;
    std::string expectedPublicKey;
    int waitSeconds = 60;  // 1-120
    std::string stage = "tunnel-http-before-database";
    // The local tunnel address as the kernel routes it (tests pass their own).
    std::function<std::optional<std::string>(std::string_view expected)> localAddress;
};
KorvaneWgRoute GetSetupRoute(KorvaneEngine& engine, const KorvaneWgRouteOptions& options = {});

}  // namespace korvane
