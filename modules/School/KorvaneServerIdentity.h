#pragma once
// The school server's own certificate identity: created once per attempted
// registration in the local machine store, and afterwards only found again
// and compared, never replaced.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"
#include "platform/CertificateStore.h"

#include <string>
#include <string_view>

namespace korvane {

struct KorvaneServerIdentity {
    std::string installationId;  // 36-character GUID, lower case with hyphens
    std::string thumbprint;      // as the store names the certificate
    std::string fingerprint;     // lower-case hex SHA-256 of the DER bytes
    std::string certificate;     // Base64 of the DER bytes
};

Json KorvaneServerIdentityToJson(const KorvaneServerIdentity& identity);
// "Niepelny zapis instalacji: brak <member>." for a record we did not write.
KorvaneServerIdentity KorvaneServerIdentityFromJson(const Json& record);

// New-SetupIdentity: a new installation id and a self-signed certificate
// "CN=KorvaneSRV-" + id for the LAN address.
KorvaneServerIdentity NewSetupIdentity(KorvaneEngine& engine, std::string_view lanAddress);

// Get-SetupCertificate on the typed record.
platform::StoredCertificate GetSetupCertificate(KorvaneEngine& engine, const KorvaneServerIdentity& identity);

}  // namespace korvane
