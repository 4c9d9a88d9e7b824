/*
 * Answers installer requests, which arrive as JSON objects with an "action", against one
 * CentralModel guarded by a single mutex that Handle takes for the whole call. Code-based actions
 * (resolve, inspect, redeem) find the school by its code and check auth. Redeem registers an
 * installation, allocating a server id, a tunnel address and a gateway key. Resume and maintenance
 * first pass CheckSignedSession (token hash, timestamp window, certificate proof), and complete
 * checks the token. Each handler validates everything before it changes the model, then calls
 * Changed. Optional hooks, when set, persist the model, add a tunnel peer and test the reverse
 * connection. Compatibility answers from release manifests in the DownloadArea.
 */
#include "tools/central/InstallerApi.h"

#include "common/Encoding.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "tools/central/SchoolAccess.h"
#include "tools/central/SignedMessages.h"
#include "platform/Random.h"

#include <algorithm>
#include <array>
#include <variant>

namespace korvane::central {

namespace {

// Signed timestamps must lie within this many seconds of the clock: at now 1000, values 700 to
// 1300 pass.
constexpr std::int64_t kProofWindowSeconds = 300;
// begin and renew both set a lease to expire this many seconds after now.
constexpr std::int64_t kLeaseSeconds = 300;
constexpr std::int64_t kTunnelHosts = 255 * 254;

// Only length and alphabet are checked; dashes may stand anywhere.
const Regex& InstallationIdPattern() {
    static const Regex pattern("^[a-f0-9-]{36}$");
    return pattern;
}
const Regex& Hex64() {
    static const Regex pattern("^[a-f0-9]{64}$");
    return pattern;
}
const Regex& Hex32() {
    static const Regex pattern("^[a-f0-9]{32}$");
    return pattern;
}

// Presence and type are checked together, so a member holding the wrong type counts as missing.
bool IsString(const Json& request, const char* name) {
    return request.contains(name) && request[name].is_string();
}
bool IsInteger(const Json& request, const char* name) {
    return request.contains(name) && request[name].is_number_integer();
}

ApiReply Invalid(std::string_view what) {
    return Refuse(400, "INSTALL_REQUEST_INVALID", std::string("Nieprawidłowe żądanie: ") + std::string(what) + ".");
}

// Body members are copied after "ok": true, so a body member named "ok" would replace it.
ApiReply Ok(Json body) {
    ApiReply reply;
    Json out{{"ok", true}};
    for (auto& [name, value] : body.items()) out[name] = value;
    reply.body = std::move(out);
    return reply;
}

// 32 bytes become 64 lowercase hex characters. The raw buffer is cleansed once it is encoded.
std::string RandomHex(std::size_t bytes) {
    Bytes buffer(bytes);
    platform::RandomBytes(buffer);
    auto text = HexLower(buffer);
    Cleanse(buffer);
    return text;
}

// The text must decode to 32 bytes and re-encode to the same text, so only the canonical padded
// form passes. At least one byte must be nonzero.
bool ValidWireGuardKey(std::string_view text) {
    const auto bytes = Base64Decode(text);
    return bytes && bytes->size() == 32 && Base64Encode(*bytes) == text &&
           std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

std::string TunnelAddress(std::int64_t index) {
    return "10.50." + std::to_string(1 + index / 254) + "." + std::to_string(1 + index % 254);
}

// Pointers into model_ vectors. They stay valid only until those vectors grow, which in practice
// means within one locked handler call.
struct Session {
    School* school = nullptr;
    Installation* installation = nullptr;
    std::int64_t timestamp = 0;
};

Installation* FindInstallation(School& school, std::string_view id) {
    for (auto& i : school.installations) {
        if (i.installationId == id) return &i;
    }
    return nullptr;
}

std::pair<School*, Installation*> FindSession(CentralModel& model, std::string_view id) {
    for (auto& school : model.schools) {
        if (auto* i = FindInstallation(school, id)) return {&school, i};
    }
    return {nullptr, nullptr};
}

// Returns replaced installations too; callers check replacedBy themselves.
std::pair<School*, Installation*> FindServer(CentralModel& model, std::int64_t serverId) {
    for (auto& school : model.schools) {
        for (auto& i : school.installations) {
            if (i.serverId == serverId) return {&school, &i};
        }
    }
    return {nullptr, nullptr};
}

// installation id, bootstrap token, timestamp and the RESUME proof.
std::variant<Session, ApiReply> CheckSignedSession(CentralModel& model, const Json& request, std::int64_t now) {
    if (!IsString(request, "installation_id")) return Invalid("installation_id");
    const auto id = request["installation_id"].get<std::string>();
    auto [school, installation] = FindSession(model, id);
    if (!installation) {
        return Refuse(404, "INSTALL_SESSION", "Brak zarejestrowanej sesji tej instalacji.");
    }
    if (!IsString(request, "bootstrap_token") ||
        Sha256Hex(request["bootstrap_token"].get<std::string>()) != installation->tokenSha256) {
        return Refuse(403, "INSTALL_TOKEN_INVALID", "Nieprawidłowy token instalacji.");
    }
    if (!IsInteger(request, "timestamp")) return Invalid("timestamp");
    const auto timestamp = request["timestamp"].get<std::int64_t>();
    if (timestamp < now - kProofWindowSeconds || timestamp > now + kProofWindowSeconds) {
        return Refuse(403, "INSTALL_PROOF_EXPIRED", "Podpis instalacji jest nieaktualny. Sprawdź zegar serwera.");
    }
    // Uses the certificate stored at registration, never one sent with the request.
    const auto certificate = ParseSchoolCertificate(installation->certificate);
    if (!certificate || !IsString(request, "proof") ||
        !VerifyStatement(*certificate, ResumeStatement(id, timestamp), request["proof"].get<std::string>())) {
        return Refuse(403, "INSTALL_PROOF_INVALID", "Nie potwierdzono podpisu serwera szkoły.");
    }
    if (installation->replacedBy > 0) {
        return Refuse(410, "INSTALL_REPLACED", "Ten serwer został zastąpiony innym serwerem szkoły.");
    }
    return Session{school, installation, timestamp};
}

}  // namespace

InstallerApi::InstallerApi(CentralModel model, DownloadArea area, Clock clock)
    : model_(std::move(model)), area_(std::move(area)), clock_(std::move(clock)) {}

// Returns a copy, so the caller can read it without holding the lock.
CentralModel InstallerApi::Snapshot() const {
    std::lock_guard lock(mutex_);
    return model_;
}

// Skips replaced installations, so a relay never targets a retired server.
std::optional<InstallerApi::RelayTarget> InstallerApi::RelayTargetOf(std::int64_t serverId) const {
    std::lock_guard lock(mutex_);
    for (const auto& school : model_.schools) {
        for (const auto& i : school.installations) {
            if (i.serverId == serverId && i.replacedBy == 0) return RelayTarget{i.lanEndpoint, i.certificate};
        }
    }
    return std::nullopt;
}

// Handlers call this after each committed change, while Handle's lock is still held.
void InstallerApi::Changed() {
    if (persist_) persist_(model_);
}

// The action is validated before the lock is taken, so malformed requests never wait on it.
ApiReply InstallerApi::Handle(const Json& request) {
    if (!request.is_object() || !IsString(request, "action")) return Invalid("action");
    const auto action = request["action"].get<std::string>();
    std::lock_guard lock(mutex_);
    if (action == "resolve") return Resolve(request);
    if (action == "inspect") return Inspect(request);
    if (action == "capabilities") {
        return Ok({{"protocol", 1},
                   {"actions", {"resolve", "inspect", "capabilities", "redeem", "resume", "maintenance",
                                "identity", "activate", "complete", "compatibility"}}});
    }
    if (action == "redeem") return Redeem(request);
    if (action == "resume") return Resume(request);
    if (action == "maintenance") return Maintenance(request);
    if (action == "identity") return Identity(request);
    if (action == "activate") return Activate(request);
    if (action == "complete") return Complete(request);
    if (action == "compatibility") return Compatibility(request);
    return Refuse(400, "INSTALL_ACTION_UNKNOWN", "Nieznana akcja instalatora.");
}

// Reports "teacher" authentication when InstallationMode gives "components", otherwise "first".
ApiReply InstallerApi::Resolve(const Json& request) {
    const auto match = FindSchoolByCode(model_, JsonString(request, "code"));
    if (!match) return Refuse(404, "INSTALL_CODE_INVALID", "Nie rozpoznano klucza szkoły.");
    if (match->used) return Refuse(403, "INSTALL_CODE_USED", "Ten kod administratora został już użyty.");
    const auto mode = InstallationMode(*match->school, false);
    return Ok({{"authentication_mode", mode == "components" ? "teacher" : "first"},
               {"installation_mode", mode},
               {"school_name", match->school->name}});
}

ApiReply InstallerApi::Inspect(const Json& request) {
    const auto match = FindSchoolByCode(model_, JsonString(request, "code"));
    if (!match) return Refuse(404, "INSTALL_CODE_INVALID", "Nie rozpoznano klucza szkoły.");
    if (match->used) return Refuse(403, "INSTALL_CODE_USED", "Ten kod administratora został już użyty.");
    const School& school = *match->school;
    const auto access = CheckAuth(school, request.contains("auth") ? request["auth"] : Json(), false);
    if (const auto* refusal = std::get_if<ApiReply>(&access)) return *refusal;
    const auto& grant = std::get<AccessGrant>(access);

    // Either a recovery code or a "restore" grant switches the mode to recovery.
    const bool recovery = match->kind == "recovery_code" || grant.mode == "restore";
    const auto mode = InstallationMode(school, recovery);
    Json release = ReleaseSummary(school, area_);
    Json upgrade = nullptr;
    Json components = Json::array();
    if (release.is_object()) {
        // Reads the channel pointer through the DownloadArea, so a published "next/" pointer
        // counts. An upgrade is offered only when CompareVersions gives a positive result for the
        // pointer's version against the school's version.
        if (const auto pointer = area_.ChannelPointer(JsonString(release, "channel", "stable"))) {
            const auto newer = CompareVersions(JsonString(*pointer, "version"), JsonString(release, "version"));
            if (newer && *newer > 0) {
                upgrade = Json{{"version", JsonString(*pointer, "version")}, {"pending", false},
                               {"return_point_choice_required", false}};
            }
        }
        if (const auto manifest = ReleaseManifest(release, area_)) {
            // Collects ids in order, top-level components first and office components second,
            // dropping duplicates.
            std::vector<std::string> ids;
            for (const char* group : {"components", "school_office"}) {
                const Json* packages = nullptr;
                if (std::string(group) == "components" && manifest->contains("components")) {
                    packages = &(*manifest)["components"];
                } else if (std::string(group) == "school_office" && manifest->contains("school_office") &&
                           (*manifest)["school_office"].contains("components")) {
                    packages = &(*manifest)["school_office"]["components"];
                }
                if (!packages || !packages->is_object()) continue;
                for (const auto& [id, entry] : packages->items()) {
                    // One id is always left out, and another is left out only for teacher grants.
                    if (id == "KorvaneSETUP" || (grant.mode == "teacher" && id == "KorvaneSRV")) continue;
                    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
                }
            }
            components = ids;
        }
    }
    // Unlike Resolve, the authentication mode here depends on whether the school already has a
    // completed server.
    Json body{{"credential_kind", match->kind},
              {"authentication_mode", HasCompletedServer(school) ? "teacher" : "first"},
              {"installation_mode", mode},
              {"school_id", school.schoolId},
              {"school_name", school.name},
              {"rspo", school.rspo},
              {"servers", ServerList(school, mode == "resume")},
              {"can_restore", recovery && !ServerList(school).empty()},
              {"upgrade_authorized", grant.upgradeAuthorized},
              {"local_server", false},
              {"return_point", false},
              {"restore_pending", false},
              {"release", release},
              {"components", components}};
    if (!upgrade.is_null()) body["upgrade"] = upgrade;
    return Ok(std::move(body));
}

Json InstallerApi::Bootstrap(const School& school, const Installation& i, bool upgradeAuthorized) const {
    Json body{{"status", i.status},
              {"school_id", school.schoolId},
              {"rspo", school.rspo},
              {"installation_id", i.installationId},
              {"srv_identity_sha256", i.fingerprint},
              {"server_id", i.serverId},
              {"gateway_key", i.gatewayKey},
              {"srv_port", i.srvPort},
              {"lan_endpoint", i.lanEndpoint},
              {"wireguard",
               {{"address", i.wgAddress},
                {"vps_address", "10.50.0.1"},
                {"vps_public_key", model_.vps.publicKey},
                {"endpoint", model_.vps.endpoint},
                {"allowed_ips", "10.50.0.1/32"},
                {"keepalive", 25}}},
              {"school_name", school.name},
              {"upgrade_authorized", upgradeAuthorized}};
    Json release = ReleaseSummary(school, area_);
    if (release.is_object()) body["release"] = release;
    return body;
}

// The order matters: auth, then field formats, then the signed statement, then the replay check,
// and only then "code used", pending and replace rules. A repeat of a registration whose reply was
// lost still gets its bootstrap even though the code is now used.
ApiReply InstallerApi::Redeem(const Json& request) {
    const auto match = FindSchoolByCode(model_, JsonString(request, "code"));
    if (!match) return Refuse(404, "INSTALL_CODE_INVALID", "Nie rozpoznano klucza szkoły.");
    School& school = *match->school;
    const auto access = CheckAuth(school, request.contains("auth") ? request["auth"] : Json(), false);
    if (const auto* refusal = std::get_if<ApiReply>(&access)) return *refusal;
    if (std::get<AccessGrant>(access).mode == "teacher") {
        return Refuse(403, "INSTALL_AUTH_INVALID", "Rejestracja serwera wymaga e-mail szkoły i PIN-u instalatora.");
    }

    if (!IsString(request, "installation_id") ||
        !InstallationIdPattern().Matches(request["installation_id"].get<std::string>())) {
        return Invalid("installation_id");
    }
    if (!IsInteger(request, "target_port") || request["target_port"].get<std::int64_t>() < 1024 ||
        request["target_port"].get<std::int64_t>() > 65535) {
        return Invalid("target_port");
    }
    static const Regex endpointPattern(R"(^https://[0-9]{1,3}(\.[0-9]{1,3}){3}:[0-9]{1,5}$)");
    if (!IsString(request, "lan_endpoint") || !endpointPattern.Matches(request["lan_endpoint"].get<std::string>())) {
        return Invalid("lan_endpoint");
    }
    if (!IsString(request, "wg_public_key") || !ValidWireGuardKey(request["wg_public_key"].get<std::string>())) {
        return Invalid("wg_public_key");
    }
    if (!IsString(request, "bootstrap_token") || !Hex64().Matches(request["bootstrap_token"].get<std::string>())) {
        return Invalid("bootstrap_token");
    }
    // Zero means no replacement; when the member is present it must be an integer of at least 1.
    std::int64_t replace = 0;
    if (request.contains("replace_server_id")) {
        if (!IsInteger(request, "replace_server_id") || request["replace_server_id"].get<std::int64_t>() < 1) {
            return Invalid("replace_server_id");
        }
        replace = request["replace_server_id"].get<std::int64_t>();
    }
    const auto certificate =
        IsString(request, "certificate") ? ParseSchoolCertificate(request["certificate"].get<std::string>())
                                         : std::nullopt;
    if (!certificate) return Invalid("certificate");

    const auto id = request["installation_id"].get<std::string>();
    const auto port = request["target_port"].get<std::int64_t>();
    const auto lan = request["lan_endpoint"].get<std::string>();
    const auto wgKey = request["wg_public_key"].get<std::string>();
    const auto token = request["bootstrap_token"].get<std::string>();
    // The proof signs every value registered here, the token and replace id included, so none of
    // them can be swapped without a new signature.
    const auto statement =
        InstallStatement(match->normalised, id, port, lan, certificate->fingerprint, wgKey, token, replace);
    if (!IsString(request, "proof") || !VerifyStatement(*certificate, statement, request["proof"].get<std::string>())) {
        return Refuse(403, "INSTALL_PROOF_INVALID", "Nie potwierdzono podpisu rejestracji serwera.");
    }

    // The same registration again (its reply was lost): the same bootstrap.
    if (auto [owner, existing] = FindSession(model_, id); existing) {
        // A replay must come from the same school with the same token and certificate fingerprint;
        // anything else is a conflict, not a new registration.
        if (owner != &school || existing->tokenSha256 != Sha256Hex(token) ||
            existing->fingerprint != certificate->fingerprint) {
            return Refuse(409, "INSTALL_SESSION_CONFLICT", "Ta instalacja jest już zarejestrowana z inną tożsamością.");
        }
        return Ok(Bootstrap(school, *existing, false));
    }
    if (match->used) return Refuse(403, "INSTALL_CODE_USED", "Ten kod administratora został już użyty.");
    // Only one installation per school may be left in "registered" at a time.
    const bool pending = std::any_of(school.installations.begin(), school.installations.end(),
                                     [](const Installation& i) { return i.status == "registered"; });
    if (pending) {
        return Refuse(409, "INSTALL_ALREADY_STARTED", "Instalacja tej szkoły została już rozpoczęta na innym komputerze.");
    }
    // A replacement must name a completed server of this same school. Without one, a school that
    // already has a completed server is refused.
    if (replace > 0) {
        const bool ownServer = std::any_of(school.installations.begin(), school.installations.end(),
                                           [&](const Installation& i) {
                                               return i.serverId == replace && i.status == "complete";
                                           });
        if (!ownServer) return Refuse(403, "INSTALL_REPLACE_INVALID", "Wskazany serwer nie należy do tej szkoły.");
    } else if (HasCompletedServer(school)) {
        return Refuse(409, "INSTALL_SERVER_EXISTS", "Szkoła ma już serwer. Odtworzenie wymaga wskazania serwera.");
    }
    if (model_.nextTunnelHost >= kTunnelHosts) {
        return Refuse(503, "INSTALL_TUNNEL_POOL", "Brak wolnych adresów tunelu.");
    }

    Installation installation;
    installation.installationId = id;
    // Both counters advance only after every check has passed, so refused requests use up no ids
    // or addresses.
    installation.serverId = model_.nextServerId++;
    installation.certificate = request["certificate"].get<std::string>();
    installation.fingerprint = certificate->fingerprint;
    installation.lanEndpoint = lan;
    installation.srvPort = port;
    installation.wgPublicKey = wgKey;
    installation.wgAddress = TunnelAddress(model_.nextTunnelHost++);
    installation.tokenSha256 = Sha256Hex(token);
    installation.gatewayKey = RandomHex(32);
    installation.replaceServerId = replace;
    // Only recovery codes are recorded as used here.
    if (match->kind == "recovery_code") school.usedRecoveryCodes.push_back(match->normalised);
    school.installations.push_back(installation);
    // The peer hook runs before persistence, with the installation just stored.
    if (peerAdded_) peerAdded_(installation);
    Changed();
    return Ok(Bootstrap(school, installation, false));
}

// Every check, including the optional code, auth, release and LAN proofs, runs before anything is
// assigned. A refusal part way through leaves the model unchanged.
ApiReply InstallerApi::Resume(const Json& request) {
    auto checked = CheckSignedSession(model_, request, clock_());
    if (auto* refusal = std::get_if<ApiReply>(&checked)) return *refusal;
    auto session = std::get<Session>(checked);
    School& school = *session.school;
    Installation& installation = *session.installation;

    bool upgradeAuthorized = false;
    const auto code = JsonString(request, "code");
    if (!code.empty()) {
        // A used recovery code still names the school of the registration it made.
        const auto match = FindSchoolByCode(model_, code);
        if (!match || match->school != &school) {
            return Refuse(403, "INSTALL_CODE_INVALID", "Klucz nie należy do szkoły tej instalacji.");
        }
    }
    if (request.contains("auth") && !request["auth"].is_null()) {
        const auto access = CheckAuth(school, request["auth"], true);
        if (const auto* refusal = std::get_if<ApiReply>(&access)) return *refusal;
        upgradeAuthorized = std::get<AccessGrant>(access).upgradeAuthorized;
    }
    // CheckSignedSession has already refused when this certificate failed to parse, so
    // dereferencing it below is fine.
    const auto certificate = ParseSchoolCertificate(installation.certificate);

    std::optional<SchoolRelease> newRelease;
    if (request.contains("release") && !request["release"].is_null()) {
        const auto& release = request["release"];
        if (!release.is_object() || !IsString(release, "version") || !IsString(release, "srv_sha256")) {
            return Invalid("release");
        }
        // Release and LAN proofs are bound to the session timestamp just checked, so an old proof
        // does not verify with a fresh timestamp.
        const auto statement = ReleaseStatement(installation.installationId, session.timestamp,
                                                release["version"].get<std::string>(),
                                                release["srv_sha256"].get<std::string>());
        if (!IsString(request, "release_proof") ||
            !VerifyStatement(*certificate, statement, request["release_proof"].get<std::string>())) {
            return Refuse(403, "INSTALL_PROOF_INVALID", "Nie potwierdzono podpisu wydania szkoły.");
        }
        newRelease = SchoolRelease{release["version"].get<std::string>(), JsonString(release, "channel", "stable"),
                                   release["srv_sha256"].get<std::string>(), JsonIsTrue(release, "school_office"),
                                   JsonString(release, "profile")};
    }
    std::optional<std::string> newEndpoint;
    if (request.contains("lan_update") && !request["lan_update"].is_null()) {
        const auto& update = request["lan_update"];
        if (!update.is_object() || !IsString(update, "previous") || !IsString(update, "endpoint")) {
            return Invalid("lan_update");
        }
        const auto previous = update["previous"].get<std::string>();
        const auto endpoint = update["endpoint"].get<std::string>();
        const auto statement = LanStatement(installation.installationId, session.timestamp, previous, endpoint);
        if (!IsString(request, "lan_proof") ||
            !VerifyStatement(*certificate, statement, request["lan_proof"].get<std::string>())) {
            return Refuse(403, "INSTALL_PROOF_INVALID", "Nie potwierdzono podpisu adresu szkoły.");
        }
        // Either side may match the stored endpoint, so a retry after the update went through
        // still passes. With stored A, the pair A to B passes, and after the change to B the same
        // pair passes again.
        if (previous != installation.lanEndpoint && endpoint != installation.lanEndpoint) {
            return Refuse(409, "INSTALL_LAN_PREVIOUS", "Poprzedni adres nie odpowiada zapisanemu.");
        }
        newEndpoint = endpoint;
    }
    if (newRelease) school.release = *newRelease;
    if (newEndpoint) installation.lanEndpoint = *newEndpoint;
    if (newRelease || newEndpoint) Changed();
    return Ok(Bootstrap(school, installation, upgradeAuthorized));
}

// Example with now 1000: begin sets expiry to 1300. A renew at 1200 extends it to 1500, and a
// renew at 1600 gets 409. Begin with a new id creates a lease. Begin or renew on an ended or
// expired lease is refused. End only marks the lease as ended, even an expired one, and is also
// accepted again on an already ended lease.
ApiReply InstallerApi::Maintenance(const Json& request) {
    const auto now = clock_();
    auto checked = CheckSignedSession(model_, request, now);
    if (auto* refusal = std::get_if<ApiReply>(&checked)) return *refusal;
    const auto session = std::get<Session>(checked);
    const auto& installation = *session.installation;
    if (!IsString(request, "maintenance_id") || !Hex32().Matches(request["maintenance_id"].get<std::string>())) {
        return Invalid("maintenance_id");
    }
    const auto phase = JsonString(request, "maintenance_phase");
    if (phase != "begin" && phase != "renew" && phase != "end") return Invalid("maintenance_phase");
    const auto leaseId = request["maintenance_id"].get<std::string>();
    const auto statement = MaintenanceStatement(installation.installationId, session.timestamp, leaseId, phase);
    const auto certificate = ParseSchoolCertificate(installation.certificate);
    if (!IsString(request, "maintenance_proof") ||
        !VerifyStatement(*certificate, statement, request["maintenance_proof"].get<std::string>())) {
        return Refuse(403, "INSTALL_PROOF_INVALID", "Nie potwierdzono podpisu wyciszenia.");
    }
    // A lease belongs to one installation, so the same maintenance id from another installation is
    // a different lease.
    auto lease = std::find_if(model_.leases.begin(), model_.leases.end(), [&](const MaintenanceLease& l) {
        return l.installationId == installation.installationId && l.maintenanceId == leaseId;
    });
    if (phase == "begin") {
        if (lease == model_.leases.end()) {
            model_.leases.push_back({installation.installationId, leaseId, now + kLeaseSeconds, false});
        } else if (lease->ended || lease->expires < now) {
            return Refuse(409, "INSTALL_MAINTENANCE_ENDED", "To wyciszenie zostało już zakończone.");
        } else {
            lease->expires = now + kLeaseSeconds;
        }
        Changed();
        return Ok({{"maintenance_id", leaseId}, {"maintenance_active", true}});
    }
    if (lease == model_.leases.end()) {
        return Refuse(404, "INSTALL_MAINTENANCE_ID", "Nieznane wyciszenie.");
    }
    if (phase == "renew") {
        if (lease->ended || lease->expires < now) {
            return Refuse(409, "INSTALL_MAINTENANCE_ENDED", "To wyciszenie zostało już zakończone.");
        }
        lease->expires = now + kLeaseSeconds;
        Changed();
        return Ok({{"maintenance_id", leaseId}, {"maintenance_active", true}});
    }
    lease->ended = true;
    Changed();
    return Ok({{"maintenance_id", leaseId}, {"maintenance_active", false}});
}

// Needs no token or proof, and answers for registered installations as well as completed ones, as
// long as they are not replaced.
ApiReply InstallerApi::Identity(const Json& request) {
    if (!IsInteger(request, "server_id")) return Invalid("server_id");
    auto [school, installation] = FindServer(model_, request["server_id"].get<std::int64_t>());
    if (!installation || installation->replacedBy > 0) {
        return Refuse(404, "INSTALL_SERVER_UNKNOWN", "Nieznany serwer szkoły.");
    }
    return Ok({{"server_id", installation->serverId},
               {"school_id", school->schoolId},
               {"rspo", school->rspo},
               {"school_name", school->name},
               {"lan_endpoint", installation->lanEndpoint},
               {"fingerprint", installation->fingerprint},
               {"certificate", installation->certificate},
               {"aktywny", installation->aktywny}});
}

// Passes when no hook is set or the hook reports no failure. Otherwise the hook's text is appended
// to a 502 refusal.
std::optional<ApiReply> InstallerApi::ReachBack(const Installation& installation) const {
    if (!reverseCheck_) return std::nullopt;
    const auto failure = reverseCheck_(installation);
    if (!failure) return std::nullopt;
    return Refuse(502, "INSTALL_REVERSE_UNREACHABLE",
                  "Platforma nie połączyła się z serwerem szkoły przez tunel: " + *failure);
}

// Only a completed, unreplaced server whose gateway key matches is activated, and only if the
// reverse check passes.
ApiReply InstallerApi::Activate(const Json& request) {
    if (!IsInteger(request, "server_id") || !IsString(request, "key")) return Invalid("server_id/key");
    auto [school, installation] = FindServer(model_, request["server_id"].get<std::int64_t>());
    if (!installation || installation->replacedBy > 0 || installation->status != "complete") {
        return Refuse(404, "INSTALL_SERVER_UNKNOWN", "Nieznany serwer szkoły.");
    }
    if (request["key"].get<std::string>() != installation->gatewayKey) {
        return Refuse(403, "INSTALL_GATEWAY_KEY", "Klucz połączenia zwrotnego nie pasuje.");
    }
    if (auto refused = ReachBack(*installation)) return *refused;
    return Ok({{"server_id", installation->serverId}});
}

// The reverse check runs before the status changes, so an unreachable server stays "registered".
// Repeating the call on a completed installation returns the same reply without calling Changed.
ApiReply InstallerApi::Complete(const Json& request) {
    if (!IsString(request, "installation_id") || !IsString(request, "bootstrap_token")) {
        return Invalid("installation_id/bootstrap_token");
    }
    auto [school, installation] = FindSession(model_, request["installation_id"].get<std::string>());
    if (!installation) return Refuse(404, "INSTALL_SESSION", "Brak zarejestrowanej sesji tej instalacji.");
    if (Sha256Hex(request["bootstrap_token"].get<std::string>()) != installation->tokenSha256) {
        return Refuse(403, "INSTALL_TOKEN_INVALID", "Nieprawidłowy token instalacji.");
    }
    if (installation->replacedBy > 0) {
        return Refuse(410, "INSTALL_REPLACED", "Ten serwer został zastąpiony innym serwerem szkoły.");
    }
    if (auto refused = ReachBack(*installation)) return *refused;
    if (installation->status != "complete") {
        installation->status = "complete";
        installation->aktywny = 1;
        // The server named by replaceServerId is switched off and pointed at its successor only at
        // this moment, not at registration.
        for (auto& other : school->installations) {
            if (&other != installation && installation->replaceServerId > 0 &&
                other.serverId == installation->replaceServerId) {
                other.aktywny = 0;
                other.replacedBy = installation->serverId;
            }
        }
        Changed();
    }
    return Ok({{"server_id", installation->serverId}, {"status", "complete"}});
}

// Takes the manifest from releases/<version>/by-server/<srv>.json. If that is missing, it uses the
// version's release.json, but only when that file's server package sha256 equals srv_sha256. A
// release and a contract that are both known still give compatible false when the component's
// sha256, build or vps_compatibility pair differ.
ApiReply InstallerApi::Compatibility(const Json& request) {
    for (const char* name : {"version", "srv_sha256", "component", "artifact_sha256", "contract", "contract_sha256",
                             "nonce"}) {
        if (!IsString(request, name)) return Invalid(name);
    }
    if (!IsInteger(request, "build")) return Invalid("build");
    const auto version = request["version"].get<std::string>();
    const auto srv = request["srv_sha256"].get<std::string>();
    const auto contract = request["contract"].get<std::string>();
    const auto contractSha = request["contract_sha256"].get<std::string>();

    auto manifest = area_.Snapshot(version, srv);
    if (!manifest) {
        if (auto current = area_.CurrentSet(version); current && ManifestSrvSha256(*current) == srv) {
            manifest = current;
        }
    }
    if (!manifest) return Refuse(409, "VPS_RELEASE_NOT_READY", "Platforma nie zna tego wydania.");
    const bool known = std::any_of(model_.contracts.begin(), model_.contracts.end(), [&](const auto& c) {
        return c.first == contract && c.second == contractSha;
    });
    if (!known) return Refuse(409, "VPS_CONTRACT_NOT_READY", "Platforma nie spełnia tego kontraktu.");

    bool compatible = false;
    if (const auto entry = ManifestPackage(*manifest, request["component"].get<std::string>())) {
        const std::int64_t build =
            entry->contains("build") && (*entry)["build"].is_number_integer() ? (*entry)["build"].get<std::int64_t>() : 0;
        const auto& requirement = manifest->contains("vps_compatibility") ? (*manifest)["vps_compatibility"] : Json();
        compatible = JsonString(*entry, "sha256") == request["artifact_sha256"].get<std::string>() &&
                     build == request["build"].get<std::int64_t>() && requirement.is_object() &&
                     JsonString(requirement, "contract") == contract &&
                     JsonString(requirement, "sha256") == contractSha;
    }
    Json body{{"compatible", compatible}, {"protocol", 1}};
    // Every request field, the nonce included, is echoed unchanged so the caller can tie the reply
    // to its request.
    for (const char* name : {"version", "srv_sha256", "component", "artifact_sha256", "build", "contract",
                             "contract_sha256", "nonce"}) {
        body[name] = request[name];
    }
    return Ok(std::move(body));
}

}  // namespace korvane::central
