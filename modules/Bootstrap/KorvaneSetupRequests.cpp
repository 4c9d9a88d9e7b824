/*
 * Builds the JSON bodies of the installer API's "redeem", "resume" and "maintenance" requests.
 * Each builder first resolves the context's identity through GetSetupCertificate, then signs a
 * message assembled from the same values it places in the request. The maintenance request is a
 * resume request with its action overwritten and a second proof added over the same installation
 * id and timestamp. SendSetupMaintenance posts that request and accepts the reply only when it
 * echoes the lease id and reports the lease state the phase implies.
 */
#include "modules/Bootstrap/KorvaneSetupRequests.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSignedMessages.h"

namespace korvane {
namespace {

constexpr std::string_view kNoPrivateIdentity = "Brak prywatnej tozsamosci SRV.";

// Falls back to a static empty object when the parent is not an object, or when the member is
// missing or not an object. Callers can therefore chain lookups such as Object(Object(x, "a"),
// "b") without checks.
const Json& Object(const Json& parent, std::string_view name) {
    static const Json empty = Json::object();
    const auto found = parent.is_object() ? parent.find(name) : parent.end();
    return found != parent.end() && found->is_object() ? *found : empty;
}

// A member the record must have; a record without it was not written by us.
std::string Required(const Json& record, std::string_view name) {
    // A member that is present but empty is refused the same way as a missing one.
    std::string value = JsonString(record, name);
    if (value.empty()) throw SetupError("Niepelny zapis instalacji: brak " + std::string(name) + ".");
    return value;
}

std::int64_t RequiredNumber(const Json& record, std::string_view name) {
    const auto found = record.is_object() ? record.find(name) : record.end();
    // Only JSON integers are accepted; a float such as 443.0 or a string such as "443" throws the
    // same incomplete-record error.
    if (found == record.end() || !found->is_number_integer()) {
        throw SetupError("Niepelny zapis instalacji: brak " + std::string(name) + ".");
    }
    return found->get<std::int64_t>();
}

std::string Sign(KorvaneEngine& engine, const platform::StoredCertificate& certificate, const std::string& message) {
    return SignKorvaneMessage(platform::RequireService(engine.services.certificates, "magazynu certyfikatow"),
                              certificate.thumbprint, message);
}

// The bootstrap token never reaches the log.
SecretText Token(KorvaneEngine& engine, const Json& context) {
    SecretText token(Required(context, "token"));
    AddKorvaneSetupSecret(engine.log, token.View());
    return token;
}

}  // namespace

std::int64_t KorvaneUnixTime(platform::Clock& clock) {
    // duration_cast truncates toward zero, so 1.9 s past a whole second still counts as that
    // second.
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().utc.time_since_epoch()).count();
}

platform::StoredCertificate GetSetupCertificate(KorvaneEngine& engine, const Json& identity) {
    platform::CertificateStore& store = platform::RequireService(engine.services.certificates, "magazynu certyfikatow");
    const std::string thumbprint = JsonString(identity, "thumbprint");
    // An empty thumbprint skips the store lookup and ends in the same error as a certificate the
    // store does not hold.
    std::optional<platform::StoredCertificate> found = thumbprint.empty() ? std::nullopt : store.Find(thumbprint);
    // A certificate whose notAfter equals the current time already counts as expired.
    if (!found || found->notAfter <= engine.clock.Now().utc) throw SetupError(std::string(kNoPrivateIdentity));
    const std::optional<Bytes> saved = Base64Decode(JsonString(identity, "certificate"));
    // Undecodable base64 and differing bytes give the same error, so the record must match the
    // stored certificate byte for byte, not only by thumbprint.
    if (!saved || *saved != found->der) throw SetupError("Niezgodna tozsamosc SRV.");
    return *found;
}

WipedJson NewSetupTunnelRedemption(KorvaneEngine& engine, const SecretText& code, const Json& pending,
                                   std::int64_t replaceServer, const Json& auth) {
    const Json& identity = Object(pending, "identity");
    const platform::StoredCertificate certificate = GetSetupCertificate(engine, identity);
    const Json& ports = Object(pending, "ports");
    KorvaneInstallStatement statement;
    statement.code = code.Clone();
    statement.installationId = Required(identity, "installation_id");
    statement.httpPort = RequiredNumber(ports, "http");
    statement.lanEndpoint =
        "https://" + Required(pending, "lan") + ":" + std::to_string(RequiredNumber(ports, "tls"));
    // The fingerprint is the SHA-256 hex of the same DER bytes that travel base64-encoded in
    // "certificate".
    statement.fingerprint = Sha256Hex(std::string_view(reinterpret_cast<const char*>(certificate.der.data()),
                                                       certificate.der.size()));
    statement.wgPublicKey = Required(pending, "wg_public_key");
    // The token is read after the identity, certificate and ports checks, so a record lacking
    // several members reports the earlier one first.
    statement.bootstrapToken = Token(engine, pending);
    statement.replaceServerId = replaceServer;

    WipedJson wiped(Json::object());
    Json& request = wiped.value;
    request["action"] = "redeem";
    request["code"] = statement.code.View();
    request["auth"] = auth;
    request["installation_id"] = statement.installationId;
    request["target_port"] = statement.httpPort;
    request["lan_endpoint"] = statement.lanEndpoint;
    request["certificate"] = Base64Encode(certificate.der);
    // The proof covers the statement, whose values are the ones written into the request around
    // it.
    request["proof"] = Sign(engine, certificate, KorvaneInstallMessage(statement));
    request["wg_public_key"] = statement.wgPublicKey;
    request["bootstrap_token"] = statement.bootstrapToken.View();
    // Any value of 0 or below leaves the member out.
    if (replaceServer > 0) request["replace_server_id"] = replaceServer;
    return wiped;
}

WipedJson NewSetupResume(KorvaneEngine& engine, const Json& context, const KorvaneResumeOptions& options) {
    const Json& identity = Object(context, "identity");
    const platform::StoredCertificate certificate = GetSetupCertificate(engine, identity);
    const std::string id = Required(identity, "installation_id");
    // This one timestamp goes into the request and into every proof it carries, so all the
    // signatures name the same second.
    const std::int64_t now = KorvaneUnixTime(engine.clock);

    WipedJson wiped(Json::object());
    Json& request = wiped.value;
    request["action"] = "resume";
    if (!options.code.Empty()) request["code"] = options.code.View();
    if (!options.auth.value.is_null()) request["auth"] = options.auth.value;
    request["installation_id"] = id;
    request["bootstrap_token"] = Token(engine, context).View();
    request["timestamp"] = now;
    request["proof"] = Sign(engine, certificate, KorvaneResumeMessage(id, now));
    // The release proof binds the installation id, the timestamp, and the summary's version and
    // srv_sha256. A summary missing either of those members is signed with that value empty.
    if (!options.release.is_null()) {
        request["release"] = options.release;
        request["release_proof"] =
            Sign(engine, certificate,
                 KorvaneReleaseMessage(id, now, JsonString(options.release, "version"),
                                       JsonString(options.release, "srv_sha256")));
    }
    if (!options.lanEndpoint.empty()) {
        // The previous endpoint is the context's saved bootstrap.lan_endpoint, empty when absent.
        // Both the old and the new endpoint are signed together.
        const std::string previous = JsonString(Object(context, "bootstrap"), "lan_endpoint");
        request["lan_update"] = Json{{"previous", previous}, {"endpoint", options.lanEndpoint}};
        request["lan_proof"] = Sign(engine, certificate, KorvaneLanMessage(id, now, previous, options.lanEndpoint));
    }
    return wiped;
}

WipedJson NewSetupMaintenanceRequest(KorvaneEngine& engine, const Json& context, std::string_view id,
                                     std::string_view phase) {
    // Starts from a plain resume request with no code, auth, release or LAN update, so its resume
    // proof stays in the maintenance request.
    WipedJson wiped = NewSetupResume(engine, context);
    Json& request = wiped.value;
    request["action"] = "maintenance";
    request["maintenance_id"] = std::string(id);
    request["maintenance_phase"] = std::string(phase);
    // The certificate is resolved again because NewSetupResume does not return it. The maintenance
    // proof then reuses the request's own installation_id and timestamp.
    const platform::StoredCertificate certificate = GetSetupCertificate(engine, Object(context, "identity"));
    request["maintenance_proof"] =
        Sign(engine, certificate,
             KorvaneMaintenanceMessage(JsonString(request, "installation_id"), request["timestamp"].get<std::int64_t>(),
                                       id, phase));
    return wiped;
}

Json SendSetupMaintenance(KorvaneEngine& engine, const Json& context, std::string_view id, std::string_view phase) {
    const Json reply =
        RequireKorvaneApiReply(InvokeKorvaneInstallationApi(engine.network, NewSetupMaintenanceRequest(engine, context, id, phase).value));
    const auto active = reply.find("maintenance_active");
    // A reply that names another lease, or lacks a boolean maintenance_active, is refused.
    if (JsonString(reply, "maintenance_id") != id || active == reply.end() || !active->is_boolean()) {
        throw SetupError("Nie potwierdzono wyciszenia powiadomien na czas aktualizacji.");
    }
    // Every phase except "end" expects true. For example, a "renew" answered with false means the
    // lease had already ended, and the error carries api_code INSTALL_MAINTENANCE_ENDED.
    if (active->get<bool>() != (phase != "end")) {
        throw SetupError("Poprzednie wyciszenie aktualizacji zostalo zakonczone.")
            .With("api_code", "INSTALL_MAINTENANCE_ENDED");
    }
    return reply;
}

}  // namespace korvane
