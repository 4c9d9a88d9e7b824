/*
 * Converts the server identity to and from its JSON record, creates a new identity by asking the
 * engine's certificate store for a server certificate, and finds the stored certificate again from
 * the typed record. The fingerprint and the Base64 text are both derived from the same DER bytes
 * the store returned, so a record read back can be compared with the certificate the store still
 * holds.
 */
#include "modules/School/KorvaneServerIdentity.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "platform/Random.h"

namespace korvane {
namespace {

// Any member that comes back empty throws the incomplete-record error naming that member, so every
// member of an identity read back is non-empty.
std::string Required(const Json& record, std::string_view name) {
    std::string value = JsonString(record, name);
    if (value.empty()) throw SetupError("Niepelny zapis instalacji: brak " + std::string(name) + ".");
    return value;
}

}  // namespace

Json KorvaneServerIdentityToJson(const KorvaneServerIdentity& identity) {
    Json record = Json::object();
    record["installation_id"] = identity.installationId;
    record["thumbprint"] = identity.thumbprint;
    record["fingerprint"] = identity.fingerprint;
    record["certificate"] = identity.certificate;
    return record;
}

KorvaneServerIdentity KorvaneServerIdentityFromJson(const Json& record) {
    return {Required(record, "installation_id"), Required(record, "thumbprint"), Required(record, "fingerprint"),
            Required(record, "certificate")};
}

KorvaneServerIdentity NewSetupIdentity(KorvaneEngine& engine, std::string_view lanAddress) {
    platform::CertificateStore& store = platform::RequireService(engine.services.certificates, "magazynu certyfikatow");
    KorvaneServerIdentity identity;
    identity.installationId = NewGuid().Dashed();
    const platform::StoredCertificate created =
        store.CreateServerCertificate("KorvaneSRV-" + identity.installationId, lanAddress);
    identity.thumbprint = created.thumbprint;
    // The hex digest is taken over the raw DER bytes, not over the Base64 text stored beside it.
    identity.fingerprint =
        Sha256Hex(std::string_view(reinterpret_cast<const char*>(created.der.data()), created.der.size()));
    identity.certificate = Base64Encode(created.der);
    return identity;
}

platform::StoredCertificate GetSetupCertificate(KorvaneEngine& engine, const KorvaneServerIdentity& identity) {
    // Goes through the JSON form, so typed and untyped callers share one lookup.
    return GetSetupCertificate(engine, KorvaneServerIdentityToJson(identity));
}

}  // namespace korvane
