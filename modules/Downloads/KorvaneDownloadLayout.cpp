/*
 * Builds the URLs of the release service: an https origin that must name a central platform host
 * with exactly the path "/downloads/", and release files at fixed places below it.
 * AssertKorvaneOrigin is the only check here. The other builders just join text, so the callers in
 * KorvaneDownloads.cpp check channel, version and hash text before it reaches a URL, while package
 * file names are percent-encoded here.
 */
#include "modules/Downloads/KorvaneDownloadLayout.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"

namespace korvane {

namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kDownloads = "/downloads/";

struct OriginParts {
    std::string host;
    std::string path;
};

// Scheme, host and path of an https origin; the port may only be the default.
std::optional<OriginParts> SplitOrigin(std::string_view origin) {
    if (!StartsWithIgnoreAsciiCase(origin, kScheme)) return std::nullopt;
    std::string_view rest = origin.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        if (authority.substr(colon + 1) != "443") return std::nullopt;
        authority = authority.substr(0, colon);
    }
    return OriginParts{std::string(authority), std::string(rest.substr(slash))};
}

bool IsUrlSafe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Each byte outside the safe set becomes '%' and two uppercase hex digits, high nibble first. A
// space (0x20) gives "%20", and the UTF-8 bytes C3 B3 give "%C3%B3". '%', '?', '#' and ':' are
// encoded too.
std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsUrlSafe(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

std::string DefaultKorvaneOrigin() {
    return std::string(kScheme) + std::string(net::CentralHosts().front()) + std::string(kDownloads);
}

void AssertKorvaneOrigin(std::string_view origin) {
    std::optional<OriginParts> parts = SplitOrigin(origin);
    // The path comparison is exact, so "/downloads" without the slash, or a query or fragment kept
    // in the path, fails.
    if (!parts || !net::IsCentralHost(parts->host) || parts->path != kDownloads) {
        throw SetupError("Nieprawidlowy adres pobierania wydan KORVANE.");
    }
}

std::string KorvaneInstallerApiUrl(std::string_view origin) {
    // The assertion runs first, so the SplitOrigin result below is always present. The port and
    // the path are dropped.
    AssertKorvaneOrigin(origin);
    return std::string(kScheme) + SplitOrigin(origin)->host + "/installer_api.php";
}

std::string KorvaneChannelPointerUrl(std::string_view origin, std::string_view channel) {
    return std::string(origin) + std::string(channel) + ".json";
}

std::string KorvaneCurrentSetUrl(std::string_view origin, std::string_view version) {
    return std::string(origin) + "releases/" + std::string(version) + "/release.json";
}

std::string KorvaneSnapshotUrl(std::string_view origin, std::string_view version, std::string_view srvSha256) {
    return std::string(origin) + "releases/" + std::string(version) + "/by-server/" + std::string(srvSha256) + ".json";
}

std::string KorvanePackageUrl(std::string_view origin, std::string_view file) {
    return std::string(origin) + PercentEncode(file);
}

std::string KorvaneUrlPath(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    std::string_view path = rest.substr(slash);
    return std::string(path.substr(0, path.find_first_of("?#")));
}

}  // namespace korvane
