/*
 * Finds the schools named by profile files in the installation roots and confirms, by asking each
 * school server, which release it runs. GetAutoUpdateSchools walks the target's root first, then
 * the other roots, takes each root's candidate files from GetAutoUpdateProfileFiles and parses
 * them with ReadAutoUpdateSchool and ParseAutoUpdateSchool. It asks GetAutoUpdateIdentity once per
 * server_id. That call tries the pinned local address and turns to the central gateway only after
 * a transport failure, while RequestAutoUpdateIdentity checks the status, the body size and the
 * echoed server id. A later profile for a school already seen must carry the same fingerprint, or
 * the whole search throws.
 */
#include "modules/AutoUpdate/KorvaneAutoUpdateSchools.h"

#include "common/Utf.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneTransport.h"
#include "modules/School/KorvaneSchoolServer.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"

#include <algorithm>
#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound on the identity reply body; ReadKorvaneBody reads no more than this.
constexpr std::size_t kMaxIdentityBytes = 4096;
// A profile over 1 MiB is not parsed: ReadFileLimited's failure or empty result becomes
// kAutoUpdateBadProfile.
constexpr std::uintmax_t kMaxProfileBytes = 1024 * 1024;

// Per-program profile names tried in every root after the schools folder; the TMS and SAL files
// with other names are appended separately in GetAutoUpdateProfileFiles.
constexpr const char* kProfilePrograms[] = {"KorvaneLIB", "KorvaneDIR", "KorvaneOffice", "KorvaneTCR",
                                            "KorvaneADM", "KorvaneBRD", "KorvaneTMS"};

// A failure of the connection itself, after which the gateway is asked.
bool TransportFailure(const SetupError& error) {
    // Only these two exception types count as transport failures; any other SetupError (a bad
    // status, a malformed reply, another school) ends the search without asking the gateway.
    return dynamic_cast<const EKorvaneHttpRequest*>(&error) || dynamic_cast<const EKorvaneTransferInterrupted*>(&error);
}

// The transport's code for a certificate that is not the pinned one.
bool PinMismatch(const SetupError& error) {
    return dynamic_cast<const EKorvaneHttpRequest*>(&error) &&
           std::string_view(error.what()).find("(Windows 12175)") != std::string_view::npos;
}

// Accepts server_id as a JSON integer or a string, so 42 and "42" both give "42". Any other type
// gives "", which never equals a profile's id because the parser requires a nonzero leading digit.
std::string ServerIdText(const Json& value) {
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_string()) return value.get<std::string>();
    return {};
}

// The version must have exactly three numeric parts: "1.4.12" passes, while "1.4" and "1.4.12-rc"
// fail. srv_sha256 must also pass IsKorvaneSha256.
bool IsRelease(const Json& release) {
    static const Regex version("^[0-9]+\\.[0-9]+\\.[0-9]+$");
    return release.is_object() && version.Matches(JsonString(release, "version")) &&
           IsKorvaneSha256(JsonString(release, "srv_sha256"));
}

// symlink_status counts a link, even a dangling one, as present. A status error yields
// file_type::none, which counts as absent.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Only lines inside a section named exactly "srv" are read, and only the keys url, server_id and
// tls_cert_sha256. A file without server_id gives nothing. Once server_id is present, a missing
// fingerprint or url becomes "" and fails its pattern, so the call throws.
std::optional<KorvaneAutoUpdateProfile> ParseAutoUpdateSchool(std::string_view text) {
    static const Regex section("^\\s*\\[(.*)\\]\\s*$");
    static const Regex value("^\\s*(url|server_id|tls_cert_sha256)\\s*=\\s*(.*?)\\s*$");
    static const Regex serverId("^[1-9][0-9]*$");
    static const Regex fingerprint("^[a-f0-9]{64}$");
    static const Regex url("^https://[^/?#]+/?$");
    const std::string stripped = StripUtf8Bom(text);
    text = stripped;
    std::map<std::string, std::string> found;
    bool inSrv = false;
    std::size_t start = 0;
    // The test uses <= so that a last line without a newline is still examined; text ending in
    // "\n" adds one empty line, which matches nothing.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Once end reaches text.size(), start passes it and the loop ends.
        start = end + 1;
        if (const auto header = section.Search(line)) {
            inSrv = (*header)[1] == "srv";  // the section name keeps its case
            continue;
        }
        if (!inSrv) continue;
        // emplace never overwrites, so the first value of a key wins, even over a repeated key in
        // a second [srv] section.
        if (const auto match = value.Search(line)) found.emplace((*match)[1], (*match)[2]);
    }
    const auto id = found.find("server_id");
    if (id == found.end()) return std::nullopt;
    KorvaneAutoUpdateProfile profile;
    profile.serverId = id->second;
    profile.fingerprint = found.count("tls_cert_sha256") ? found["tls_cert_sha256"] : "";
    profile.url = found.count("url") ? found["url"] : "";
    if (!serverId.Matches(profile.serverId) || !fingerprint.Matches(profile.fingerprint) || !url.Matches(profile.url)) {
        throw SetupError(kAutoUpdateBadProfile);
    }
    if (profile.url.back() == '/') profile.url.pop_back();
    return profile;
}

// A missing file gives nothing. A file that is present but cannot be read within the limit throws,
// so a broken profile never silently drops a school.
std::optional<KorvaneAutoUpdateProfile> ReadAutoUpdateSchool(const fs::path& file) {
    if (!Exists(file)) return std::nullopt;
    std::optional<std::string> text;
    try {
        text = platform::ReadFileLimited(file, kMaxProfileBytes);  // never through a link
    } catch (const SetupError&) {
        throw SetupError(kAutoUpdateBadProfile);
    }
    if (!text) throw SetupError(kAutoUpdateBadProfile);
    std::optional<KorvaneAutoUpdateProfile> profile = ParseAutoUpdateSchool(*text);
    if (profile) profile->file = file;
    return profile;
}

// Remote requests go through the proxy to the central host, with the school's server_id in the
// path and no pin. Local requests go to the profile's url, pinned to its fingerprint.
Json RequestAutoUpdateIdentity(KorvaneEngine& engine, const KorvaneAutoUpdateProfile& profile, bool remote,
                               std::chrono::milliseconds timeout) {
    HttpRequest request;
    if (remote) {
        request.url = "https://" + std::string(net::CentralPlatformHost()) + "/native/" + profile.serverId +
                      "/api/v1/installer/identity";
        request.proxy = true;
    } else {
        request.url = profile.url + "/api/v1/installer/identity";
        request.pin = profile.fingerprint;
    }
    const auto started = engine.clock.Ticks();
    HttpResponse response = engine.network.transport.Send(request, timeout);
    if (response.head.status != 200) throw SetupError("SRV nie potwierdzil wydania szkoly.");
    // The body gets what remains of the budget after the headers: with 3000 ms and headers after
    // 2400 ms, the body has 600 ms. A negative remainder is clamped to 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (engine.clock.Ticks() - started));
    const std::optional<std::string> body =
        ReadKorvaneBody(*response.body, kMaxIdentityBytes, std::max(left, 0ms), engine.clock);
    const std::optional<Json> reply = body ? TryParseJson(*body) : std::nullopt;
    if (!reply || !reply->is_object()) throw SetupError("Nieprawidlowa odpowiedz SRV.");
    const auto id = reply->find("server_id");
    // The reply must name the very school of the profile; a server answering for another id is
    // refused, whatever its release.
    if (id == reply->end() || ServerIdText(*id) != profile.serverId) throw SetupError("Profil wskazuje inna szkole.");
    // A reply without "release" returns null, which IsRelease later rejects.
    return reply->value("release", Json());
}

Json GetAutoUpdateIdentity(KorvaneEngine& engine, const KorvaneAutoUpdateProfile& profile) {
    try {
        return RequestAutoUpdateIdentity(engine, profile, false, 3s);
    } catch (const SetupError& error) {
        // The server was reached but answered wrongly, so asking through the gateway is not tried
        // and the update stops at this stage.
        if (!TransportFailure(error)) {
            WriteKorvaneSetupLog(engine.log, "school-identity", "INFO", error.what());
            throw SetupError("SRV nie potwierdzil tozsamosci lub wydania szkoly. Nie podmieniono programu.")
                .With("update_stage", "school-identity");
        }
        // A pin mismatch is logged with the address and profile file, then falls through to the
        // gateway attempt below.
        if (PinMismatch(error)) {
            WriteKorvaneSetupLog(engine.log, "school-identity", "INFO",
                                 "Certyfikat SRV pod adresem " + profile.url + " nie odpowiada profilowi " +
                                     profile.file.string() + ". Wydanie szkoly sprawdzane przez " +
                                     kKorvanePublicSite + ".");
        }
    }
    try {
        // Second and last attempt, through the gateway with a 28 s budget; its failure carries its
        // own update_stage.
        return RequestAutoUpdateIdentity(engine, profile, true, 28s);
    } catch (const SetupError& error) {
        WriteKorvaneSetupLog(engine.log, "school-identity-via-vps", "INFO", error.what());
        throw SetupError(std::string("Nie potwierdzono wydania szkolnego SRV ani lokalnie, ani przez ") +
                         kKorvanePublicSite +
                         ". Sprawdz dostep do Internetu i polaczenie szkoly z centrala. Nie podmieniono programu.")
            .With("update_stage", "school-identity-via-vps");
    }
}

// The sorted *.ini files of root/schools come first, then the fixed per-program paths. Paths that
// don't exist are listed anyway; ReadAutoUpdateSchool skips them. A directory error just ends the
// listing.
std::vector<fs::path> GetAutoUpdateProfileFiles(const fs::path& root) {
    std::vector<fs::path> files;
    const fs::path schools = root / "schools";
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(schools, ec))) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(schools, ec)) {
            if (entry.path().extension() == ".ini") found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    for (const char* id : kProfilePrograms) files.push_back(root / id / (std::string(id) + ".ini"));
    files.push_back(root / "KorvaneTMS" / "Korvane_TMS.ini");
    files.push_back(root / "KorvaneSAL" / "KorvaneSAL.ini");
    return files;
}

std::vector<KorvaneAutoUpdateSchool> GetAutoUpdateSchools(KorvaneEngine& engine, const KorvaneAutoUpdateTarget& target,
                                                          const std::vector<fs::path>& roots) {
    // The target's root leads, and each later root is added once, so its profiles win the
    // first-seen slot for a server_id.
    std::vector<fs::path> order{target.root};
    for (const fs::path& root : roots) {
        if (std::find(order.begin(), order.end(), root) == order.end()) order.push_back(root);
    }
    std::vector<KorvaneAutoUpdateSchool> schools;
    for (const fs::path& root : order) {
        // A root reached through a link is skipped whole, with none of its profiles read.
        if (platform::FirstSymlinkInChain(root)) continue;
        for (const fs::path& file : GetAutoUpdateProfileFiles(root)) {
            const std::optional<KorvaneAutoUpdateProfile> profile = ReadAutoUpdateSchool(file);
            if (!profile) continue;
            const auto seen = std::find_if(schools.begin(), schools.end(), [&](const KorvaneAutoUpdateSchool& school) {
                return school.profile.serverId == profile->serverId;
            });
            if (seen != schools.end()) {
                // Only the fingerprint is compared; a different url for the same server_id is
                // accepted and the first profile is kept.
                if (seen->profile.fingerprint != profile->fingerprint) {
                    throw SetupError("Sprzeczne tozsamosci tej samej szkoly. Zachowano program.");
                }
                continue;
            }
            // Any identity failure throws out of the whole search; one unreachable school stops
            // the update.
            const Json release = GetAutoUpdateIdentity(engine, *profile);
            if (!IsRelease(release)) throw SetupError("SRV nie potwierdzil wersji szkoly.");
            schools.push_back({*profile, {JsonString(release, "version"), JsonString(release, "srv_sha256")}});
        }
    }
    // Profiles were present or absent, yet no school was confirmed, so the update refuses rather
    // than fall back to an unconfirmed release.
    if (schools.empty()) throw SetupError("Brak zweryfikowanego profilu szkoly. Nie pobrano przypadkowego wydania.");
    return schools;
}

}  // namespace korvane
