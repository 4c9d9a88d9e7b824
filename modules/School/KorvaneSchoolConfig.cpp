/*
 * Builds the school server's KorvaneSRV.ini from the text staged by database provisioning plus an
 * addition of server, installation, gateway and tunnel settings. It also writes the client .ini
 * files that point the installed programs at the server on loopback. Both writers create files
 * only when they are absent, so a rerun keeps whatever an earlier run or a person left there.
 */
#include "modules/School/KorvaneSchoolConfig.h"

#include "common/Errors.h"
#include "modules/DB/KorvaneDB.h"
#include "platform/Files.h"

#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Largest staged ini read: 1 << 20 = 1,048,576 bytes.
constexpr std::uintmax_t kMaxStagedIni = 1 << 20;

}  // namespace

std::string GetSetupSrvIniAddition(const KorvaneVerifiedBootstrap& b, std::string_view centralHost) {
    std::string text;
    text += "[server]\nbind=0.0.0.0\nport=" + std::to_string(b.srvPort) + "\nlive_port=" + std::to_string(b.livePort) +
            "\ndiscovery_port=" + std::to_string(b.discoveryPort) + "\n";
    text += "[installation]\nlan_endpoint=" + b.lanEndpoint + "\nwg_address=" + b.wireguard.address + "\n";
    text += "[vps]\nserver_id=" + b.serverId + "\n";
    text += "[lumora_gateway]\nenabled=1\norigin=https://" + std::string(centralHost) + "\ntrusted_ips=" +
            b.vpsTunnelIp + "\nkey_dpapi=" + db::ProtectDbSecret(b.gatewayKey) + "\n";
    return text;
}

bool WriteSetupSrvIni(const KorvaneSchoolPlan& plan, std::string_view centralHost) {
    const fs::path target = plan.root / "KorvaneSRV" / "KorvaneSRV.ini";
    std::error_code ec;
    // symlink_status does not follow links, so an existing file or link at the target makes this
    // return false before the staged text is even read.
    if (fs::exists(fs::symlink_status(target, ec))) return false;
    const fs::path staged = plan.configStage / "KorvaneSRV.ini";
    const std::optional<std::string> text = platform::ReadFileLimited(staged, kMaxStagedIni);
    if (!text) throw SetupError("Brak konfiguracji SRV przygotowanej przez instalacje KorvaneDB. Nie zmieniono SRV.");
    // Only the permission bits of the staged file are kept and handed to the new file.
    const auto mode = static_cast<unsigned>(fs::symlink_status(staged, ec).permissions() & fs::perms::all);
    std::string content = *text;
    // A staged text without a final newline gets one, so the addition's first section header
    // starts on its own line.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += GetSetupSrvIniAddition(plan.bootstrap, centralHost);
    return platform::CreateFileExclusive(target, content, mode);
}

void WriteSetupLoopbackClients(const KorvaneSchoolPlan& plan) {
    const std::string text = "[srv]\nurl=http://127.0.0.1:" + std::to_string(plan.bootstrap.srvPort) + "\n";
    for (std::string id : {"KorvaneADM", "KorvaneTCR", "KorvaneTMS"}) {
        if (std::find(plan.components.begin(), plan.components.end(), id) == plan.components.end()) continue;
        std::vector<std::string> names = {id + ".ini"};
        if (id == "KorvaneTMS") names.emplace_back("Korvane_TMS.ini");
        // The result of each create is ignored, so an existing client file stays as it is.
        for (const auto& name : names) platform::CreateFileExclusive(plan.root / id / name, text);
    }
}

}  // namespace korvane
