#pragma once
// The school plan: the central server's bootstrap checked member by member,
// the release, and the installation root with its school receipt, before
// anything is installed.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "modules/WireGuard/KorvaneWgChecks.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The members of the bootstrap the installation uses, each checked.
struct KorvaneVerifiedBootstrap {
    std::string schoolId;
    std::string rspo;
    std::string installationId;
    std::string srvIdentitySha256;
    std::string serverId;
    SecretText gatewayKey;
    int srvPort = 0;
    int livePort = 0;
    int discoveryPort = 0;
    std::string lanEndpoint;
    std::string vpsTunnelIp;
    KorvaneWgPeer wireguard;
    std::string schoolName;
    std::string status;
};

// An id given as a number or as digits, as text; empty for anything else.
std::string KorvaneIdText(const Json& value);

// The bootstrap with the local additions (vps_tunnel_ip, live_port,
// discovery_port); fails with the first rule it breaks.
KorvaneVerifiedBootstrap VerifySetupBootstrap(const Json& bootstrap);

struct KorvaneSchoolPlan {
    KorvaneVerifiedBootstrap bootstrap;
    std::filesystem::path root;
    std::filesystem::path databaseRoot;  // root/KorvaneDB
    std::filesystem::path configStage;   // root/private/server-config
    std::vector<std::string> components;  // the server bootstrap set
    int databaseFirstPort = 3307;
    bool installWireguard = true;
    std::string databaseBind = "127.0.0.1";
    std::string version;
};

// Get-KorvaneSchoolPlan: the root must be no drive root and have no link on
// its path; with a receipt it must be this installation's, without one it
// must be empty.
KorvaneSchoolPlan GetKorvaneSchoolPlan(const Json& bootstrap, const Json& manifest, const std::filesystem::path& root,
                                       const std::optional<KorvaneSchoolReceipt>& receipt);

}  // namespace korvane
