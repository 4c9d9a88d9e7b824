#pragma once
// The JSON client of the central installer API ("/installer_api.php").
#include "common/Json.h"
#include "common/Outcome.h"
#include "modules/Downloads/KorvaneNetwork.h"

#include <string_view>

namespace korvane {

// Invoke-KorvaneInstallationApi: posts data and answers the reply object, or
// the failure. A refusal carries its API code (the reply's code, or
// "UNKNOWN"); a lost or malformed reply carries none. The reply body is never
// echoed. origin empty: the default origin, whose host serves the API.
Outcome<Json> InvokeKorvaneInstallationApi(KorvaneNetwork& network, const Json& data, std::string_view origin = {});

// The reply, or its failure thrown as the engine's error (with "api_code"
// and "setup_retry" when the failure names them).
Json RequireKorvaneApiReply(Outcome<Json> reply);

}  // namespace korvane
