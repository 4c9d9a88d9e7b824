#pragma once
// Taking an installed school server into service and proving that it works:
// the ports and firewall rules, the check that the services on the machine
// are this installation's, the KorvaneSRV service started until its database
// is ready, and the four acceptance checks (local server, tunnel, LAN HTTPS
// identity, the central platform's reverse connection through the tunnel).
//
// The school context's bootstrap carries srv_port, live_port,
// discovery_port, vps_tunnel_ip, wireguard.address, lan_endpoint, server_id,
// gateway_key and the ids of the installation.
#include "common/Json.h"
#include "modules/Bootstrap/KorvaneSchoolLanRepair.h"
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolRecords.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr const char* kKorvaneSrvService = "KorvaneSRV";
inline constexpr const char* kKorvaneSrvTask = "KorvaneSETUP-SRV";

// The root's KorvaneSRV.exe, and the service command line that runs it:
// its quoted full path followed by " -service".
std::filesystem::path KorvaneSrvExecutable(const std::filesystem::path& root);
std::string KorvaneSrvServiceCommand(const std::filesystem::path& root);

// The acceptance result: server, database and vps "PASS", lan "LOCAL_ONLY"
// with its detail (a local check never passes for a test from another
// LAN device).
Json KorvaneAcceptanceResult();

// Assert-SetupServiceOwnership: passes when no foreign KorvaneSRV or
// KorvaneDB is present. context nullptr: none.
void AssertSetupServiceOwnership(KorvaneEngine& engine, const std::filesystem::path& root,
                                 const KorvaneSchoolContext* context);

// Prepare-SetupSchoolNetwork: the server's ports must be free, then the
// firewall rules are recreated; a rule of the same name that allows
// another program stops before anything is changed.
void PrepareSetupSchoolNetwork(KorvaneEngine& engine, const std::filesystem::path& root,
                               const KorvaneSchoolContext& context);

// What the start and the acceptance reach beyond their inputs; tests
// replace them.
struct KorvaneSchoolStartSeams {
    // The installed server program against the live database schema; empty:
    // the check of the database module.
    std::function<void(KorvaneEngine&, const std::filesystem::path& root, const KorvaneSchoolContext& context)>
        assertSchema;
    // The local address the kernel routes the central server's tunnel
    // address from; empty: the kernel's answer.
    std::function<std::optional<std::string>(std::string_view expected)> tunnelAddress;
    int tunnelWaitSeconds = 60;
    int identityWaitSeconds = 30;
    KorvaneLanRepairView lan;
};

// Start-SetupSchool: registers or re-enables KorvaneSRV, starts it, waits
// until ready, repairs the LAN address (restarting once when the server's
// configuration changed; the context then holds the new endpoint) and
// returns the acceptance result.
Json StartSetupSchool(KorvaneEngine& engine, const std::filesystem::path& root, KorvaneSchoolContext& context,
                      const KorvaneSchoolStartSeams& seams = {});

// Wait-SetupLocalReady: health questions 250 ms apart, for half a minute on
// the engine's clock and at most 100 of them, until the server reports a
// ready database.
void WaitSetupLocalReady(KorvaneEngine& engine, int port);

// Test-SetupSchoolCore: the four acceptance checks, each its own logged step.
Json TestSetupSchoolCore(KorvaneEngine& engine, const KorvaneSchoolContext& context,
                         const KorvaneSchoolStartSeams& seams = {});

}  // namespace korvane
