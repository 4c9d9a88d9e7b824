/*
 * Builds the installation record for a pin profile whose [srv] section names a server.
 * ResolveSchoolInstallation reads server_id, url and tls_cert_sha256 from the profile INI. It then
 * asks the central platform, through the supplied post callback, for that server's identity, and
 * checks the answer's id, fingerprint and lan_endpoint against the profile. Next it contacts the
 * school server directly over HTTPS through ConfirmedDirectly, which must report the same server
 * id and rspo. The record is built only when both checks pass; any mismatch throws SetupError, and
 * a profile without a usable server id gives nothing.
 */
#include "onyx/uSchoolInstallation.h"

#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uProfileIni.h"

#include <charconv>

namespace korvane::onyx {

namespace {

// The whole text must be a decimal integer. Anything else gives 0, which the caller treats as no
// server: trailing characters, an empty or sign-only string, or overflow. For example "42" gives
// 42 and "42x" gives 0.
std::int64_t ParseId(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Returns false instead of throwing on every failure, so the caller can turn any direct-contact
// problem into a single unavailable-server message. Only https URLs are tried.
bool ConfirmedDirectly(const std::string& url, const std::filesystem::path& profile, std::int64_t serverId,
                       const std::string& rspo, net::TSchoolClientOptions options) {
    if (!url.starts_with("https://")) return false;
    try {
        // options is a by-value copy, so these shorter timeouts (2 s connect, 3 s response) apply
        // only to this probe and leave the caller's options untouched.
        options.connectTimeout = std::chrono::milliseconds(2'000);
        options.responseTimeout = std::chrono::milliseconds(3'000);
        net::TSchoolHttpClient client(url, profile, options);
        // JoinSchoolUrl strips trailing slashes from url, so the identity path is appended with
        // exactly one slash.
        const net::TSchoolResponse response = client.Get(JoinSchoolUrl(url, "/api/v1/installer/identity"));
        if (response.status != 200 || response.tooLarge) return false;
        const std::optional<Json> answer = TryParseJson(response.body);
        if (!answer || !answer->is_object()) return false;
        auto id = answer->find("server_id");
        auto school = answer->find("rspo");
        // Both values must match exactly. A server_id sent as a string such as "7" fails
        // is_number_integer even when its text matches.
        return id != answer->end() && id->is_number_integer() && id->get<std::int64_t>() == serverId &&
               school != answer->end() && school->is_string() && school->get<std::string>() == rspo;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string JoinSchoolUrl(std::string_view base, std::string_view path) {
    // A lan_endpoint of "https://host:port/" must not become "//api/...".
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

std::optional<Json> ResolveSchoolInstallation(const std::filesystem::path& profile, std::string_view application,
                                              const CentralPost& post, const net::TSchoolClientOptions& options) {
    // Missing keys read as empty strings. An empty server_id parses to 0, so the call returns
    // nullopt before any network traffic, even when url and certificate are present.
    const std::int64_t serverId = ParseId(net::ReadIniValue(profile, "srv", "server_id").value_or(""));
    const std::string url = net::ReadIniValue(profile, "srv", "url").value_or("");
    const std::string certificate = net::ReadIniValue(profile, "srv", "tls_cert_sha256").value_or("");
    if (serverId == 0) return std::nullopt;

    Json question = Json::object();
    question["action"] = "identity";
    question["server_id"] = serverId;
    // TryCentralPost turns a transport SetupError into nullopt. An unreachable central platform, a
    // non-200 status and an oversized body therefore all end at the same throw below.
    const std::optional<CentralReply> reply = TryCentralPost(post, WriteJson(question));
    const std::optional<Json> answer =
        reply && reply->status == 200 && !reply->tooLarge ? TryParseJson(reply->body) : std::nullopt;
    if (!answer || !answer->is_object() || !JsonIsTrue(*answer, "ok")) {
        throw SetupError("Serwer centralny KORVANE nie potwierdził aktywnej instalacji szkoły.");
    }
    const Json& a = *answer;
    auto id = a.find("server_id");
    auto endpoint = a.find("lan_endpoint");
    // The pinned SHA-256 must be 64 characters long and equal the central fingerprint ignoring
    // case. The central lan_endpoint must equal the stored url character for character, so a
    // differing trailing slash also counts as a changed identity.
    if (id == a.end() || !id->is_number_integer() || id->get<std::int64_t>() != serverId || certificate.size() != 64 ||
        !EqualsIgnoreAsciiCase(certificate, JsonString(a, "fingerprint")) || endpoint == a.end() ||
        !endpoint->is_string() || endpoint->get<std::string>() != url) {
        throw SetupError("Tożsamość SRV zmieniła się. Uruchom KorvaneSETUP.");
    }
    auto name = a.find("school_name");
    auto rspo = a.find("rspo");
    if (name == a.end() || !name->is_string() || rspo == a.end() || !rspo->is_string()) {
        throw SetupError("Serwer centralny KORVANE nie potwierdził aktywnej instalacji szkoły.");
    }
    // rspo comes from the central answer, so the server reached directly must report the school
    // the central platform named.
    if (!ConfirmedDirectly(url, profile, serverId, rspo->get<std::string>(), options)) {
        throw SetupError(net::SchoolUnavailableMessage(url, false, options.serviceQuery));
    }
    // route is always "local" and local_url is the profile's url. The central field is built from
    // the configured platform host, not from the profile.
    Json record = Json::object();
    record["installed"] = true;
    record["kind"] = "school";
    record["central"] = "https://" + std::string(net::CentralPlatformHost());
    record["application"] = std::string(application);
    record["school_name"] = *name;
    record["server_id"] = serverId;
    record["rspo"] = *rspo;
    record["local_url"] = url;
    record["route"] = "local";
    return record;
}

}  // namespace korvane::onyx
