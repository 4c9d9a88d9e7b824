#pragma once
// The download origin on the central platform and the fixed places of the
// release files below it.
#include <string>
#include <string_view>

namespace korvane {

// "https://" + the first central platform host + "/downloads/".
std::string DefaultKorvaneOrigin();

// Passes only an https origin on a central platform host, with no user
// information, query or fragment, the default port and exactly the path
// "/downloads/"; throws SetupError otherwise.
void AssertKorvaneOrigin(std::string_view origin);

// "https://" + the origin's host + "/installer_api.php".
std::string KorvaneInstallerApiUrl(std::string_view origin);

std::string KorvaneChannelPointerUrl(std::string_view origin, std::string_view channel);
std::string KorvaneCurrentSetUrl(std::string_view origin, std::string_view version);
std::string KorvaneSnapshotUrl(std::string_view origin, std::string_view version, std::string_view srvSha256);
// The entry's file below the origin, percent-encoded where a URL needs it.
std::string KorvanePackageUrl(std::string_view origin, std::string_view file);

// The path of an absolute URL, without query or fragment ("/" when empty).
std::string KorvaneUrlPath(std::string_view url);

}  // namespace korvane
