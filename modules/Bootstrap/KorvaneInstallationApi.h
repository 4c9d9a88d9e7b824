#pragma once
// The JSON client of the central installer API ("/installer_api.php").
#include "common/Json.h"
#include "modules/Downloads/KorvaneNetwork.h"

#include <string_view>

namespace korvane {

// Invoke-KorvaneInstallationApi: posts data and returns the reply object.
// Every refusal carries "api_code" (the reply's code, or "UNKNOWN"); a lost
// or malformed reply carries none. The reply body is never echoed. origin
// empty: the default origin, whose host serves the API.
Json InvokeKorvaneInstallationApi(KorvaneNetwork& network, const Json& data, std::string_view origin = {});

}  // namespace korvane
