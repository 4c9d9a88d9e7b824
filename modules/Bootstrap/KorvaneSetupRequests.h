#pragma once
// The installer API requests a school server signs with the private key of
// its own certificate: redeem, resume and maintenance, and sending the
// maintenance phases.
//
// A context is the school context or the pending installation record: both
// carry `identity` {installation_id, thumbprint, fingerprint, certificate}
// and `token` (the bootstrap token); a school context's saved LAN endpoint is
// bootstrap.lan_endpoint.
//
// Every request names the bootstrap token, and some the school key and the
// credentials: it comes back as a value that wipes itself.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Get-SetupCertificate: the identity's certificate in the local machine
// store, with its private key, unexpired ("Brak prywatnej tozsamosci SRV.")
// and with the very same DER bytes ("Niezgodna tozsamosc SRV.").
platform::StoredCertificate GetSetupCertificate(KorvaneEngine& engine, const Json& identity);

// New-SetupTunnelRedemption: the "redeem" request for a pending
// installation. `code` travels as typed; the statement carries the hash of
// its normalised form. replaceServer 0: no server is replaced.
WipedJson NewSetupTunnelRedemption(KorvaneEngine& engine, const SecretText& code, const Json& pending,
                                   std::int64_t replaceServer, const Json& auth);

struct KorvaneResumeOptions {
    SecretText code;          // empty: none
    WipedJson auth;           // null: none
    Json release;             // a release summary, null: none
    std::string lanEndpoint;  // a new LAN endpoint, empty: none
};

// New-SetupResume: the "resume" request, stamped with the current Unix time.
WipedJson NewSetupResume(KorvaneEngine& engine, const Json& context, const KorvaneResumeOptions& options = {});

// New-SetupMaintenanceRequest: the "maintenance" request for a lease id and a
// phase ("begin", "renew", "end").
WipedJson NewSetupMaintenanceRequest(KorvaneEngine& engine, const Json& context, std::string_view id,
                                     std::string_view phase);

// Send-SetupMaintenance: sends the phase and requires the id echoed and the
// lease active (ended for "end").
Json SendSetupMaintenance(KorvaneEngine& engine, const Json& context, std::string_view id, std::string_view phase);

// The current Unix time in seconds on the engine's clock.
std::int64_t KorvaneUnixTime(platform::Clock& clock);

}  // namespace korvane
