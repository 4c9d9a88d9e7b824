#pragma once
// The school server's identity over its own HTTPS, pinned to the certificate
// fingerprint that the central platform confirmed, and whether the worker
// runs as the administrator.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <chrono>
#include <string>
#include <string_view>

namespace korvane {

struct KorvaneSchoolIdentity {
    Json identity;            // the parsed body: server_id, rspo, release {version, srv_sha256}
    std::string certificate;  // Base64 DER of the server's certificate, as the transport saw it
    std::string fingerprint;
};

// Get-PinnedSchoolIdentity: GET url + "/api/v1/installer/identity" without a
// proxy, pinned to fingerprint (64 lower-case hex digits). timeout: 100 ms
// to 30 s.
KorvaneSchoolIdentity GetPinnedSchoolIdentity(KorvaneEngine& engine, std::string_view url,
                                              std::string_view fingerprint,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Wait-SetupSchoolIdentity: the school server's HTTPS may start after its
// plain port, so failures that mean "not answering yet" are retried until
// wait (1 to 60 s) is over, each attempt bounded by attempt (1 to 30 s).
KorvaneSchoolIdentity WaitSetupSchoolIdentity(KorvaneEngine& engine, std::string_view url,
                                              std::string_view fingerprint,
                                              std::chrono::seconds wait = std::chrono::seconds(30),
                                              std::chrono::seconds attempt = std::chrono::seconds(15));

// Test-SetupAdministrator: whether the worker runs as the administrator.
bool TestSetupAdministrator();

}  // namespace korvane
