/*
 * Installs SAL on a classroom computer from a stick. It reads the stick's profile, asks the named
 * school server for its identity over pinned HTTPS, and checks the stick's manifest, the SRV
 * compatibility and the package archive against both. It refuses a station already bound to
 * another server, and asks the server whether its install window is open. Only then does it
 * install the package, write the client profile and create the links; creating the links also sets
 * up the station. Every check throws SetupError before the first change. The whole run holds a
 * global mutex, so only one KORVANE installation proceeds at a time.
 */
#include "modules/Bootstrap/KorvaneMutex.h"
#include "modules/Profiles/KorvaneSalWindow.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneTransport.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "net/uProfileIni.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These are the size caps for the stick profile, the manifest, the staged capabilities file and
// the status response body.
constexpr std::uintmax_t kMaxProfileBytes = 16'384;
constexpr std::uintmax_t kMaxManifestBytes = 65'536;
constexpr std::uintmax_t kMaxCapabilitiesBytes = 4'096;
constexpr std::size_t kMaxStatusBytes = 65'536;
// This is one budget shared by the status request and the reading of its body.
constexpr auto kStatusTimeout = 15s;

// These are the profile values as read. url loses one trailing slash, and manifestSha256 and
// fingerprint are lowercased for comparison.
struct StickProfile {
    std::string release;
    std::string manifestSha256;
    std::string serverId;
    std::string url;  // without a trailing slash
    std::string fingerprint;
};

// The path must be absolute, carry the exact install-profile file name, and pass no symlink on the
// way. Every read failure is reported with the same message.
StickProfile ReadStickProfile(const fs::path& path) {
    // The stick's own profile beside the installer: nothing on the way may lead elsewhere.
    if (path.filename() != kSalInstallProfileName || !path.is_absolute() || platform::FirstSymlinkInChain(path)) {
        throw SetupError("Nieprawidlowy profil SAL.");
    }
    std::optional<std::string> text;
    try {
        text = platform::ReadFileLimited(path, kMaxProfileBytes);
    } catch (const SetupError&) {
        throw SetupError("Nieprawidlowy profil SAL.");
    }
    if (!text) throw SetupError("Nieprawidlowy profil SAL.");
    const net::StrictIni ini = net::ParseStrictIni(*text);
    // A key given twice is rejected, so no question arises of which value counts.
    if (ini.repeatedKey) throw SetupError("Powtorzone pole profilu SAL.");
    // The pattern allows 1 to 18 decimal digits with no leading zero: "0" and "007" fail, "42"
    // passes. Eighteen digits always fit the std::stoll in InstallSetupSalWindow.
    static const Regex serverIdPattern("^[1-9][0-9]{0,17}\\z");
    StickProfile profile;
    profile.serverId = ini.Value("srv", "server_id").value_or("");
    // The comparison is on optionals, so a missing schema key fails just like a value other than
    // "117".
    if (ini.Value("sal_install", "schema") != std::optional<std::string>("117") || !serverIdPattern.Matches(profile.serverId)) {
        throw SetupError("Nieprawidlowa tozsamosc szkoly.");
    }
    profile.url = ini.Value("srv", "url").value_or("");
    if (!IsSetupSchoolUrl(profile.url)) throw SetupError("SAL wymaga bezposredniego HTTPS szkolnego SRV.");
    // Only one slash is removed, so appending "/api/v1/sal/install/status" to a URL that ended in
    // "/" does not double the slash.
    if (profile.url.ends_with('/')) profile.url.pop_back();
    profile.release = ini.Value("sal_install", "release").value_or("");
    profile.manifestSha256 = AsciiLower(ini.Value("sal_install", "manifest_sha256").value_or(""));
    profile.fingerprint = AsciiLower(ini.Value("srv", "tls_cert_sha256").value_or(""));
    return profile;
}

// A server_id given as an integer is turned into decimal text, and one given as a string is taken
// as is. When the field is missing or of another type, the result is the empty string, which no
// valid profile id matches.
std::string ServerIdText(const Json& identity) {
    const auto found = identity.find("server_id");
    if (found == identity.end()) return {};
    if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
    return found->is_string() ? found->get<std::string>() : std::string{};
}

// The stick's manifest: the very file the profile names, of the school's release.
Json ReadStickManifest(const fs::path& stick, const StickProfile& profile, const std::string& schoolVersion) {
    std::optional<std::string> text;
    try {
        // A read error is swallowed here on purpose. It leaves text empty and ends in the same
        // "changed manifest" error as a hash mismatch.
        text = platform::ReadFileLimited(stick / "release.json", kMaxManifestBytes);
    } catch (const SetupError&) {
    }
    // The hash is taken over the exact bytes read, before any parsing, and must equal the
    // profile's lowercased manifest_sha256.
    if (!text || !IsKorvaneSha256(profile.manifestSha256) || Sha256Hex(*text) != profile.manifestSha256) {
        throw SetupError("Zmieniony manifest pendrive.");
    }
    const std::optional<Json> parsed = TryParseJsonUnique(*text);
    if (!parsed || !parsed->is_object()) throw SetupError(std::string(kKorvaneInvalidManifest));
    const std::string channel = JsonString(*parsed, "channel");
    // Only the channel "beta" is checked as beta. Any other value, or none, is checked as stable.
    Json manifest = TestKorvaneManifest(*parsed, channel == "beta" ? "beta" : "stable");
    const std::string version = JsonString(manifest, "version");
    // The validated version must equal both the school server's release and the profile's release.
    if (version != schoolVersion || version != profile.release) {
        throw SetupError("Pendrive ma inne wydanie niz szkolny SRV. Przygotuj go ponownie w ADM.");
    }
    return manifest;
}

// The server's SRV hash must be a valid hash. It is compatible when it matches, ignoring case, the
// manifest's SRV component hash. Failing that, it is compatible when it appears in the optional
// compatible_srv_sha256 array, where non-string items are skipped.
void CheckSrvCompatibility(const Json& manifest, const std::string& srvSha256) {
    bool compatible = IsKorvaneSha256(AsciiLower(srvSha256));
    if (compatible) {
        const std::string hash = AsciiLower(srvSha256);
        compatible = AsciiLower(JsonString(manifest["components"][std::string(kKorvaneSRV)], "sha256")) == hash;
        if (const auto listed = manifest.find("compatible_srv_sha256"); !compatible && listed != manifest.end() && listed->is_array()) {
            for (const Json& item : *listed) compatible = compatible || (item.is_string() && AsciiLower(item.get<std::string>()) == hash);
        }
    }
    if (!compatible) {
        throw SetupError("Nie potwierdzono zgodnosci paczki SAL z zainstalowanym SRV. Przygotuj aktualny nosnik w ADM po aktualizacji szkoly.");
    }
}

// The manifest must list the SAL component, and TestKorvaneArtifact must accept the stick's
// archive against that entry.
void CheckStickPackage(const Json& manifest, const fs::path& archive) {
    const auto components = manifest.find("components");
    const bool matches = components != manifest.end() && components->contains(std::string(kKorvaneSAL)) &&
                         TestKorvaneArtifact(archive, (*components)[std::string(kKorvaneSAL)]);
    if (!matches) throw SetupError("Zmieniona lub niepelna paczka SAL na pendrive.");
}

// The school server confirms that its SAL installation window is open.
void CheckInstallWindow(KorvaneEngine& engine, const StickProfile& profile) {
    HttpRequest request;
    request.url = profile.url + "/api/v1/sal/install/status";
    request.method = "POST";
    // The request is pinned to the same certificate fingerprint the profile gave for the identity
    // lookup.
    request.pin = profile.fingerprint;
    request.body = "{}";
    const auto started = engine.clock.Ticks();
    HttpResponse response = engine.network.transport.Send(request, kStatusTimeout);
    if (response.head.status != 200) throw SetupError("SRV nie potwierdzil okna instalowania SAL.");
    // The body gets what remains of the 15 s after the send. A send that took 4 s leaves 11 s, and
    // a negative remainder is clamped to zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kStatusTimeout - (engine.clock.Ticks() - started));
    const std::optional<std::string> body = ReadKorvaneBody(*response.body, kMaxStatusBytes, std::max(left, 0ms), engine.clock);
    const std::optional<Json> status = body ? TryParseJson(*body) : std::nullopt;
    // The server must report open as true and name the same server_id as the profile. Without
    // that, the window counts as closed.
    if (!status || !status->is_object() || !JsonIsTrue(*status, "open") || ServerIdText(*status) != profile.serverId) {
        throw SetupError("Okno instalowania SAL jest zamkniete. Wlacz je w ADM.");
    }
}

// The shared-program installation of a workstation is not in this build:
// the one SAL package goes in through the package engine, with the
// station's own rules around it (a newer program kept, an old package never
// started as LocalSystem, the watchdog stopped and started again).
void InstallSalPackage(KorvaneEngine& engine, const Json& manifest, const fs::path& archive, const fs::path& root) {
    const fs::path destination = root / std::string(kKorvaneSAL);
    // The watchdog's presence is decided once, before installing, and it controls both the
    // capability gate and the restart afterwards. A foreign watchdog throws here.
    const bool watchdog = GetSetupSalService(engine, root).has_value();
    // This callback goes to InstallKorvanePackage as its beforeReplace step. Without a watchdog it
    // does nothing. With one, it reads the capabilities file from the package's staging folder and
    // refuses a package lacking schema 1, windows_watchdog or machine_identity, so the service is
    // never left pointing at a program without those features. Only then does it stop the watchdog
    // and the running SAL.
    const auto beforeReplace = [&] {
        if (!watchdog) return;
        const fs::path staged = packages::StagingFolder(destination) / "sal-capabilities.json";
        std::optional<Json> capabilities;
        try {
            if (auto text = platform::ReadFileLimited(staged, kMaxCapabilitiesBytes)) capabilities = TryParseJson(*text);
        } catch (const SetupError&) {
        }
        const bool capable = capabilities && capabilities->is_object() && capabilities->value("schema", Json()) == Json(1) &&
                             JsonIsTrue(*capabilities, "windows_watchdog") && JsonIsTrue(*capabilities, "machine_identity");
        if (!capable) throw SetupError("Pakiet nie obsluguje zainstalowanej uslugi SAL. Zachowano aktualny program.");
        StopSetupSalDesktop(engine, root);
    };
    try {
        InstallKorvanePackage(engine, manifest, kKorvaneSAL, archive, destination, beforeReplace);
    } catch (...) {
        if (watchdog) {
            try {
                platform::RequireService(engine.services.serviceManager, "serviceManager").Start(kSalWatchdogName);
            } catch (const SetupError&) {
            }
        }
        throw;
    }
    if (watchdog) platform::RequireService(engine.services.serviceManager, "serviceManager").Start(kSalWatchdogName);
}

}  // namespace

Json InstallSetupSalWindow(KorvaneEngine& engine, const fs::path& profilePath, const std::vector<std::string>& components,
                           const KorvaneSalStationBounds& bounds) {
    // 1. SAL only, with the administrator's consent, one installation at a time.
    if (components != std::vector<std::string>{std::string(kKorvaneSAL)}) {
        throw SetupError("Okno instalacji pozwala instalowac tylko SAL.");
    }
    if (!TestSetupAdministrator()) throw SetupError("Instalacja SAL wymaga zgody administratora Windows.");
    // The mutex object lives until the function returns, so the whole installation holds the
    // global name.
    const platform::NamedMutex mutex =
        TakeKorvaneMutexNow("Global\\KorvaneSETUP-Bootstrap", "Inna instalacja KORVANE jest w toku.");

    // 2. The stick's profile.
    const StickProfile profile = ReadStickProfile(profilePath);
    // release.json and KorvaneSAL.zip are read from the folder that holds the profile.
    const fs::path stick = profilePath.parent_path();

    // 3. The server at the address is the school's, over its pinned HTTPS.
    const KorvaneSchoolIdentity identity = GetPinnedSchoolIdentity(engine, profile.url, profile.fingerprint);
    // The identity fetched over the pinned connection must carry the profile's server id.
    // Otherwise a different server answered at that address.
    if (ServerIdText(identity.identity) != profile.serverId) throw SetupError("Pod wskazanym adresem jest inny serwer.");
    const Json release = identity.identity.value("release", Json::object());
    // When the release is missing or not an object, the version is empty, and ReadStickManifest
    // then rejects the manifest.
    const std::string schoolVersion = release.is_object() ? JsonString(release, "version") : std::string{};

    // 4-5. The stick's release is the school's, and its SAL fits the server.
    const Json manifest = ReadStickManifest(stick, profile, schoolVersion);
    CheckSrvCompatibility(manifest, release.is_object() ? JsonString(release, "srv_sha256") : std::string{});
    const fs::path archive = stick / "KorvaneSAL.zip";
    CheckStickPackage(manifest, archive);

    // 6. A station of another school stays as it is.
    const fs::path root = GetSetupMachineRoot(engine.folders);
    const fs::path salProfile = root / std::string(kKorvaneSAL) / "KorvaneSAL.ini";
    std::optional<std::string> existing;
    try {
        // Reading the existing station profile is capped at 1 MiB. A read error is treated as a
        // station of another school. When there is no file, the install proceeds as a new one.
        existing = platform::ReadFileLimited(salProfile, 1 << 20);
    } catch (const SetupError&) {
        throw SetupError("Istniejace SAL nalezy do innej szkoly. Nie zmieniono instalacji.");
    }
    // An existing profile whose srv server_id is missing or different blocks the install.
    if (existing && net::FindIniValue(*existing, "srv", "server_id") != std::optional<std::string>(profile.serverId)) {
        throw SetupError("Istniejace SAL nalezy do innej szkoly. Nie zmieniono instalacji.");
    }

    // 7. The school has opened its SAL installation window.
    CheckInstallWindow(engine, profile);

    // 8. Program, profile, links and station.
    InstallSalPackage(engine, manifest, archive, root);
    const Json bootstrap{{"server_id", profile.serverId}, {"lan_endpoint", profile.url}};
    SetSetupClient(engine, root, kKorvaneSAL, bootstrap, identity);
    // Creating the SAL links also runs SetSetupSalService when the installed package declares the
    // station capabilities.
    SetSetupShortcuts(engine, root, {std::string(kKorvaneSAL)}, bounds);
    // The server_id goes back as a number. The profile pattern guarantees it fits std::stoll.
    return Json{{"root", root.string()},
                {"installed_components", Json::array({std::string(kKorvaneSAL)})},
                {"server_id", std::stoll(profile.serverId)}};
}

}  // namespace korvane
