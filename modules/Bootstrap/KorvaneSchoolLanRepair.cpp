/*
 * Corrects the school server's LAN endpoint when the saved host is not an address of this
 * computer. It works out the endpoint and prepares new texts for KorvaneSRV.ini and for each
 * profile file that names this server. It then proves the endpoint with a pinned identity check,
 * and for a changed endpoint has the central platform confirm it. Files are written only after
 * these checks, and the saved context is updated last. ReplaceKorvaneIniValue is the one edit used
 * for every file.
 */
#include "modules/Bootstrap/KorvaneSchoolLanRepair.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSchoolContext.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "platform/Files.h"

#include <algorithm>
#include <array>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxIniBytes = 1024 * 1024;
// Each program's profile is looked up as root/<name>/<name>.ini; a second TMS file is added after
// the loop.
constexpr std::array kProfilePrograms{"KorvaneADM", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR",
                                      "KorvaneLIB", "KorvaneBRD", "KorvaneTMS",    "KorvaneSAL"};


// The value of the first `key=` line anywhere in the file; nothing without one.
std::optional<std::string> LineValue(const std::string& text, std::string_view key) {
    // The match ignores case and works line by line. Blanks before the key and around = are
    // allowed, and the value's trailing blanks and a final CR are dropped.
    const Regex line("^[ \\t]*" + std::string(key) + "[ \\t]*=[ \\t]*([^\\r\\n]*?)[ \\t]*\\r?$",
                     Regex::IgnoreCase | Regex::Multiline);
    const auto found = line.Search(text);
    if (!found) return std::nullopt;
    return (*found)[1];
}

// The host of "https://host:port".
std::string EndpointHost(const std::string& endpoint) {
    // A host comes only from https with an explicit port and at most a trailing slash. Brackets
    // are excluded, so an IPv6 literal or a path yields an empty host.
    static const Regex pattern("^https://([^/:?#\\[\\]]+):[0-9]{1,5}/?$", Regex::IgnoreCase);
    const auto found = pattern.Search(endpoint);
    return found ? (*found)[1] : std::string();
}

struct PendingWrite {
    fs::path path;
    std::string text;
};

}  // namespace

std::optional<std::string> ReplaceKorvaneIniValue(std::string_view text, std::string_view section,
                                                  std::string_view key, std::string_view value) {
    // The match runs from the [section] header across lines that do not start with [ (blank lines
    // included) to the first key= line, so a key in a later section is not reached. Group 1 keeps
    // everything up to key=, and the rest of that line is the value replaced.
    const Regex pattern("(?im)(^\\[" + std::string(section) +
                        "\\][ \\t]*\\r?\\n(?:[^\\[\\r\\n][^\\r\\n]*\\r?\\n|\\r?\\n)*?^" + std::string(key) +
                        "=)[^\\r\\n]*");
    // Zero matches (no section or no key) and two or more (a repeated section) are both refused,
    // so an ambiguous file is not edited.
    if (pattern.CountMatches(text) != 1) return std::nullopt;
    std::string replacement = "$1";
    for (char c : value) {
        // Each $ is doubled so the replacement takes it literally rather than as a group
        // reference. For example, value a$1 gives the replacement $1a$$1.
        if (c == '$') replacement += '$';
        replacement += c;
    }
    return pattern.ReplaceAll(text, replacement);
}

bool RepairSetupSchoolLan(KorvaneEngine& engine, const fs::path& root, KorvaneSchoolContext& context,
                          const KorvaneLanRepairView& view) {
    if (context.root.lexically_normal() != root.lexically_normal()) {
        throw SetupError("Konfiguracja nalezy do innej instalacji serwera.");
    }
    const Json& bootstrap = context.bootstrap;
    const std::string serverId = KorvaneContextId(bootstrap, "server_id");
    const std::string fingerprint = AsciiLower(context.identity.fingerprint);
    const std::string previous = JsonString(bootstrap, "lan_endpoint");

    const auto addresses = view.addresses ? view.addresses() : platform::Ipv4Addresses();
    std::string endpoint = previous;
    const std::string savedHost = EndpointHost(previous);
    const bool savedIsHere = std::any_of(addresses.begin(), addresses.end(),
                                         [&](const auto& entry) { return entry.address == savedHost; });
    // A saved host found among this computer's addresses keeps the saved endpoint. Otherwise a new
    // endpoint is built from the chosen LAN address and the confirmed TLS port.
    if (!savedIsHere) {
        if (context.tlsPort < 1 || context.tlsPort > 65535) {
            throw SetupError("Brak potwierdzonego planu portow nowej instalacji SRV.");
        }
        endpoint = "https://" + GetSetupLanAddress(view.lan ? *view.lan : SystemLanView()) + ":" +
                   std::to_string(context.tlsPort);
    }

    std::vector<PendingWrite> writes;
    const fs::path ini = root / "KorvaneSRV" / "KorvaneSRV.ini";
    const auto iniText = platform::ReadFileLimited(ini, kMaxIniBytes);
    if (!iniText) throw SetupError("Nie znaleziono jednoznacznego adresu w konfiguracji SRV. Zachowano plik.");
    const auto iniUpdated = ReplaceKorvaneIniValue(*iniText, "installation", "lan_endpoint", endpoint);
    if (!iniUpdated) throw SetupError("Nie znaleziono jednoznacznego adresu w konfiguracji SRV. Zachowano plik.");
    const bool iniChanged = *iniUpdated != *iniText;
    if (iniChanged) writes.push_back({ini, *iniUpdated});

    std::vector<fs::path> profiles{root / "schools" / (serverId + ".ini")};
    for (const char* id : kProfilePrograms) profiles.push_back(root / id / (std::string(id) + ".ini"));
    profiles.push_back(root / "KorvaneTMS" / "Korvane_TMS.ini");
    for (const auto& profile : profiles) {
        const auto text = platform::ReadFileLimited(profile, kMaxIniBytes);
        if (!text) continue;
        // A file without this server's id is another school's profile or a
        // loopback client file: never ours to correct.
        const auto owner = LineValue(*text, "server_id");
        if (!owner || *owner != serverId) continue;
        const auto pin = LineValue(*text, "tls_cert_sha256");
        // A profile of this server that is pinned to another certificate stops the whole repair
        // before anything is written.
        if (!pin || AsciiLower(*pin) != fingerprint) {
            throw SetupError("Profil szkoly ma inny certyfikat. Zachowano konfiguracje.");
        }
        const auto updated = ReplaceKorvaneIniValue(*text, "srv", "url", endpoint);
        if (!updated) throw SetupError("Nie znaleziono jednoznacznego adresu w profilu szkoly.");
        if (*updated != *text) writes.push_back({profile, *updated});
    }

    const bool endpointChanged = endpoint != previous;
    // No network check is made when no file differs and the endpoint is the saved one.
    if (writes.empty() && !endpointChanged) return false;

    WriteKorvaneSetupLog(engine.log, "school-lan-address", "INFO",
                         "Zapisany adres: " + previous + ". Adres serwera na tym komputerze: " + endpoint +
                             ". Sprawdzanie tozsamosci przed korekta.");
    const KorvaneSchoolIdentity live =
        WaitSetupSchoolIdentity(engine, endpoint, fingerprint, std::chrono::seconds(view.identityWaitSeconds));
    // An empty server id is refused as well, so a context without one cannot pass by matching an
    // identity that also has none.
    if (serverId.empty() || KorvaneContextId(live.identity, "server_id") != serverId) {
        throw SetupError("Aktualny adres LAN nalezy do innego serwera. Nie zmieniono konfiguracji.");
    }

    if (endpointChanged) {
        KorvaneResumeOptions options;
        options.lanEndpoint = endpoint;
        const WipedJson request = KorvaneContextToJson(context);
        const Json reply = RequireKorvaneApiReply(
            InvokeKorvaneInstallationApi(engine.network, NewSetupResume(engine, request.value, options).value));
        // A reply missing any of these fields gets the message asking for the VPS file to be
        // updated, before any values are compared.
        for (const char* name : {"installation_id", "server_id", "school_id", "srv_identity_sha256", "lan_endpoint"}) {
            if (KorvaneContextId(reply, name).empty()) {
                throw SetupError(
                    "VPS nie potwierdzil korekty adresu. Zaktualizuj plik InstallationTunnel.php na VPS i wznow "
                    "aktualizacje.");
            }
        }
        // The reply must echo this installation, server and school, the certificate fingerprint
        // (ignoring case) and exactly the new endpoint.
        if (KorvaneContextId(reply, "installation_id") != context.identity.installationId ||
            KorvaneContextId(reply, "server_id") != serverId ||
            KorvaneContextId(reply, "school_id") != KorvaneContextId(bootstrap, "school_id") ||
            AsciiLower(KorvaneContextId(reply, "srv_identity_sha256")) != fingerprint ||
            KorvaneContextId(reply, "lan_endpoint") != endpoint) {
            throw SetupError(
                "VPS nie potwierdzil wlasciwego adresu i tozsamosci szkoly. Zachowano stan do ponowienia.");
        }
    }

    // Each file is replaced whole; a repair cut short leaves every file either
    // as it was or corrected, and the next run picks up the rest.
    for (const auto& write : writes) platform::WriteFileAtomic(write.path, write.text, ".lan-new");

    if (endpointChanged) {
        // The context changes only after every file was written. Until then the saved endpoint
        // stays old, and the next run repairs again.
        context.bootstrap["lan_endpoint"] = endpoint;
        const fs::path state = GetSetupLocations().stateFolder;
        InitializeSetupPrivate(state);
        SaveSetupSchoolContext(state, context);
    }
    WriteKorvaneSetupLog(engine.log, "school-lan-address", "INFO", "Potwierdzono adres szkolnego serwera: " + endpoint);
    // Only a change to KorvaneSRV.ini is reported; a repair that touched only profiles returns
    // false and needs no server restart.
    return iniChanged;
}

}  // namespace korvane
