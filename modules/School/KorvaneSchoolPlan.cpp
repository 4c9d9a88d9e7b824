/*
 * Builds the installation plan from the central server's bootstrap, a release manifest and a
 * target root. VerifySetupBootstrap checks each bootstrap member against a pattern or range and
 * copies it into a typed struct; any failure throws a SetupError. GetKorvaneSchoolPlan runs that
 * check first, then checks the manifest and the root. The root must not be a drive root, must have
 * no symlinks on its path, and must either carry a receipt for this same installation or be empty.
 * Only then are the paths, components and version filled in.
 */
#include "modules/School/KorvaneSchoolPlan.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "platform/Files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoBootstrap = "Brak potwierdzonego bootstrapu i rejestracji SRV na VPS.";
constexpr const char* kNoPortPlan = "Brak potwierdzonego planu portow nowej instalacji SRV.";

// Throws the generic bootstrap error when the member is absent or its text fails the pattern. A
// member of the wrong JSON type becomes empty text, which none of the patterns used here accepts.
std::string Matching(const Json& bootstrap, std::string_view name, const Regex& pattern, bool id = false) {
    const auto found = bootstrap.find(name);
    if (found == bootstrap.end()) throw SetupError(kNoBootstrap);
    // When id is true, numeric ids are accepted too, so 42 and "42" both give "42".
    std::string text = id ? KorvaneIdText(*found) : (found->is_string() ? found->get<std::string>() : std::string());
    if (!pattern.Matches(text)) throw SetupError(kNoBootstrap);
    return text;
}

// A port member: nothing when absent or not an integer, else its value.
std::optional<std::int64_t> PortMember(const Json& bootstrap, std::string_view name) {
    const auto found = bootstrap.find(name);
    if (found == bootstrap.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

// The same 1024..65535 range is used for srv, live and discovery ports.
bool InPortRange(std::int64_t port) { return port >= 1024 && port <= 65535; }

}  // namespace

// The unsigned case is tested first because an unsigned value also passes is_number_integer. A
// string is returned as given, without checking that it holds digits.
std::string KorvaneIdText(const Json& value) {
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return value.is_string() ? value.get<std::string>() : std::string();
}

KorvaneVerifiedBootstrap VerifySetupBootstrap(const Json& bootstrap) {
    static const Regex idPattern("^[1-9][0-9]*$");
    static const Regex rspoPattern("^[0-9]{1,20}$");
    static const Regex installationPattern("^[a-f0-9-]{36}$");
    static const Regex hex64("^[0-9a-fA-F]{64}$");
    static const Regex endpointPattern("^https://[0-9]{1,3}(\\.[0-9]{1,3}){3}:[0-9]{1,5}$");
    if (!bootstrap.is_object()) throw SetupError(kNoBootstrap);
    KorvaneVerifiedBootstrap verified;
    verified.schoolId = Matching(bootstrap, "school_id", idPattern, true);
    verified.rspo = Matching(bootstrap, "rspo", rspoPattern);
    verified.installationId = Matching(bootstrap, "installation_id", installationPattern);
    verified.srvIdentitySha256 = Matching(bootstrap, "srv_identity_sha256", hex64);
    verified.serverId = Matching(bootstrap, "server_id", idPattern, true);
    // The gateway key is moved into a SecretText once its 64 hex digits have matched.
    verified.gatewayKey = SecretText(Matching(bootstrap, "gateway_key", hex64));
    verified.lanEndpoint = Matching(bootstrap, "lan_endpoint", endpointPattern);
    const auto wireguard = bootstrap.find("wireguard");
    if (wireguard == bootstrap.end() || !wireguard->is_object()) throw SetupError(kNoBootstrap);
    // A wireguard member that is missing or not an object gets the generic bootstrap error before
    // the peer is parsed.
    verified.wireguard = KorvaneWgPeerFromJson(*wireguard);
    verified.schoolName = JsonString(bootstrap, "school_name");
    verified.status = JsonString(bootstrap, "status");

    // vps_tunnel_ip is a local addition; it must parse as IPv4 and lie in a private range, each
    // failure with its own message.
    const std::string vps = JsonString(bootstrap, "vps_tunnel_ip");
    const auto vpsAddress = ParseWgIpv4(vps);
    if (!vpsAddress) throw SetupError("Nieprawidlowy prywatny adres VPS.");
    if (!IsPrivateIpv4(*vpsAddress)) throw SetupError("VPS musi byc osiagalny przez prywatna trase WireGuard.");
    verified.vpsTunnelIp = vps;

    const auto srv = PortMember(bootstrap, "srv_port");
    // A missing or out-of-range srv_port has its own message, while a problem with live or
    // discovery reports the port plan as missing.
    if (!srv || !InPortRange(*srv)) throw SetupError("Nieprawidlowy port SRV.");
    const auto live = PortMember(bootstrap, "live_port");
    const auto discovery = PortMember(bootstrap, "discovery_port");
    if (!live || !discovery || !InPortRange(*live) || !InPortRange(*discovery)) throw SetupError(kNoPortPlan);
    // The three ports must be pairwise distinct: 8787, 8789 and 18160 pass, while 8787, 8787 and
    // 18160 are refused.
    if (*srv == *live || *srv == *discovery || *live == *discovery) {
        throw SetupError("Porty nowego SRV nie moga sie pokrywac.");
    }
    // The casts cannot overflow, since every value was checked to lie within 1024..65535.
    verified.srvPort = static_cast<int>(*srv);
    verified.livePort = static_cast<int>(*live);
    verified.discoveryPort = static_cast<int>(*discovery);
    return verified;
}

KorvaneSchoolPlan GetKorvaneSchoolPlan(const Json& bootstrap, const Json& manifest, const fs::path& root,
                                       const std::optional<KorvaneSchoolReceipt>& receipt) {
    KorvaneSchoolPlan plan;
    plan.bootstrap = VerifySetupBootstrap(bootstrap);
    // The manifest is checked against its own channel member, and the release it yields supplies
    // the components and the version.
    const Json release = TestKorvaneManifest(manifest, JsonString(manifest, "channel"));
    const fs::path full = fs::absolute(root).lexically_normal();
    if (full.empty() || full == full.root_path() || full.relative_path().empty()) {
        throw SetupError("Katalog instalacji nie moze byc korzeniem dysku.");
    }
    if (platform::IsSymlink(full) || platform::FirstSymlinkInChain(full)) {
        throw SetupError("Dowiazania w sciezce instalacji sa niedozwolone.");
    }
    // With a receipt, the owner and all five identifying ids must equal the verified bootstrap, so
    // a root left by another school or installation is never reused.
    if (receipt) {
        if (receipt->owner != "KorvaneSETUP") throw SetupError("Obcy katalog instalacji.");
        const KorvaneVerifiedBootstrap& b = plan.bootstrap;
        if (receipt->schoolId != b.schoolId || receipt->rspo != b.rspo || receipt->installationId != b.installationId ||
            receipt->srvIdentitySha256 != b.srvIdentitySha256 || receipt->serverId != b.serverId) {
            throw SetupError("Katalog nalezy do innej instalacji szkoly.");
        }
    } else {
        // The error_code overloads never throw. If the existence check fails, the root counts as
        // absent and passes.
        std::error_code ec;
        if (fs::exists(full, ec) && !fs::is_empty(full, ec)) {
            throw SetupError("Nieznany niepusty katalog; bez przejmowania starego SRV lub bazy.");
        }
    }
    plan.root = full;
    // The database and staged configuration always live under the normalised root.
    plan.databaseRoot = full / "KorvaneDB";
    plan.configStage = full / "private" / "server-config";
    plan.components = GetKorvaneSchoolPrograms(release, KorvanePackageIds(release));
    plan.version = JsonString(release, "version");
    return plan;
}

}  // namespace korvane
