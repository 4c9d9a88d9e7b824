/*
 * Works out which school and release a workstation operation serves. GetSetupAuthorizedSchool
 * takes an "inspect" reply for a school key and requires exactly one active server. It then asks
 * the central platform for that server's identity and fetches the release manifest. Next it either
 * confirms the server's pinned identity over the LAN or, for home programs only, accepts the
 * published certificate whose SHA-256 matches the fingerprint. GetSetupLocalSchool runs on the
 * server itself: it checks the saved record and context, resumes setup with the central platform,
 * and requires the reply and the pinned identity to match what was saved.
 * GetSetupCurrentProgramsManifest swaps in the current package set only when it carries the same
 * server hash.
 */
#include "modules/Workstation/KorvaneWorkstationSchool.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "platform/Files.h"

#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Gives the KorvaneSRV component's sha256. A missing or non-object component, or no components,
// yields an empty string.
std::string SrvHash(const Json& manifest) {
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return {};
    const auto srv = components->find("KorvaneSRV");
    return srv != components->end() && srv->is_object() ? JsonString(*srv, "sha256") : std::string();
}

// A missing member gives an empty string; any other value goes through KorvaneIdText. All
// identifiers compared in this file therefore pass through the same conversion.
std::string Id(const Json& object, const char* name) {
    const auto value = object.find(name);
    return value == object.end() ? std::string() : KorvaneIdText(*value);
}

// The pinned identity at the school server's LAN address, when it names
// exactly this server of this school; nothing when it does not answer so.
std::optional<KorvaneSchoolIdentity> PinnedIdentity(KorvaneEngine& engine, const std::string& endpoint,
                                                    const std::string& fingerprint, const std::string& serverId,
                                                    const std::string& rspo) {
    // Without a LAN endpoint there is nothing to pin against. A SetupError from pinning counts as
    // no answer, while other exceptions propagate.
    if (endpoint.empty()) return std::nullopt;
    try {
        KorvaneSchoolIdentity identity = GetPinnedSchoolIdentity(engine, endpoint, fingerprint);
        // The answering server must name the server_id and rspo confirmed earlier. Otherwise it is
        // treated as not this school's server.
        if (Id(identity.identity, "server_id") != serverId || Id(identity.identity, "rspo") != rspo) {
            return std::nullopt;
        }
        return identity;
    } catch (const SetupError&) {
        return std::nullopt;
    }
}

}  // namespace

// Exact, case-sensitive match against the five office programs allowed away from the school
// network.
bool IsSetupHomeProgram(std::string_view id) {
    return id == "KorvaneADM" || id == "KorvaneTCR" || id == "KorvaneOffice" || id == "KorvaneDIR" ||
           id == "KorvaneLIB";
}

Json InspectSetupSchoolKey(KorvaneEngine& engine, std::string_view code, const Json& auth) {
    return SendSetupSchoolRequest(engine, WipedJson(Json{{"action", "inspect"}, {"code", code}, {"auth", auth}}));
}

// Fields come from the inspection first. The identity reply supplies the endpoint and port, and
// the school name only when the inspection had none.
KorvaneWorkstationSchool GetSetupAuthorizedSchool(KorvaneEngine& engine, const Json& inspection,
                                                  const KorvaneProgramList& selected) {
    KorvaneWorkstationSchool school;
    school.schoolId = Id(inspection, "school_id");
    school.rspo = Id(inspection, "rspo");
    school.schoolName = JsonString(inspection, "school_name");
    school.upgradeAuthorized = JsonIsTrue(inspection, "upgrade_authorized");

    std::vector<std::string> active;
    // Only servers whose "aktywny" is the integer 1 count; true, "1" or 2 do not. Zero active
    // servers, two of them, or one without an id stop at the check below.
    if (const auto servers = inspection.find("servers"); servers != inspection.end() && servers->is_array()) {
        for (const Json& server : *servers) {
            if (!server.is_object()) continue;
            const auto flag = server.find("aktywny");
            if (flag != server.end() && flag->is_number_integer() && flag->get<std::int64_t>() == 1) {
                active.push_back(Id(server, "id"));
            }
        }
    }
    if (active.size() != 1 || active.front().empty()) {
        throw SetupError("Nie potwierdzono jednego aktywnego serwera szkoly.");
    }
    school.serverId = active.front();
    std::int64_t serverNumber = 0;
    try {
        // The server id is sent as a number. For example, "17" becomes 17, while "abc" makes stoll
        // throw, which is reported as the same error.
        serverNumber = std::stoll(school.serverId);
    } catch (const std::exception&) {
        throw SetupError("Nie potwierdzono jednego aktywnego serwera szkoly.");
    }
    const Json identity =
        SendSetupSchoolRequest(engine, WipedJson(Json{{"action", "identity"}, {"server_id", serverNumber}}));
    // The identity reply must echo the same server and the inspection's non-empty rspo before its
    // endpoint is trusted for pinning.
    if (Id(identity, "server_id") != school.serverId || school.rspo.empty() || Id(identity, "rspo") != school.rspo) {
        throw SetupError("Tozsamosc serwera nie odpowiada szkole wskazanej kluczem.");
    }
    school.lanEndpoint = JsonString(identity, "lan_endpoint");
    // srv_port is kept as raw JSON. When absent, it stays null.
    if (const auto port = identity.find("srv_port"); port != identity.end()) school.srvPort = *port;
    if (school.schoolName.empty()) school.schoolName = JsonString(identity, "school_name");

    const auto release = inspection.find("release");
    // Without both a published version and an SRV hash, no manifest is fetched at all.
    if (release == inspection.end() || !release->is_object() || JsonString(*release, "version").empty() ||
        JsonString(*release, "srv_sha256").empty()) {
        throw SetupError("Szkolny SRV nie podaje jeszcze wydania. Nie wybrano przypadkowej wersji programow.");
    }
    school.manifest = GetKorvaneReleaseManifest(engine.network, JsonString(*release, "version"),
                                                JsonString(*release, "srv_sha256"));

    const std::string fingerprint = JsonString(identity, "fingerprint");
    // When the pinned identity answers, the certificate check is skipped and any selection may
    // proceed.
    if (auto pinned = PinnedIdentity(engine, school.lanEndpoint, fingerprint, school.serverId, school.rspo)) {
        school.identity = std::move(*pinned);
        school.schoolNetwork = true;
        return school;
    }
    // Away from the school network, every selected program must be a home program, so one other id
    // refuses the whole selection. An empty selection passes.
    if (!std::all_of(selected.begin(), selected.end(), [](const std::string& id) { return IsSetupHomeProgram(id); })) {
        throw SetupError(
            "BRD, TMS i SAL wymagaja polaczenia z siecia szkoly. ADM, DIR, LIB i TCR mozna zainstalowac rowniez w "
            "domu.");
    }
    const std::string certificate = JsonString(identity, "certificate");
    const std::optional<Bytes> der = Base64Decode(certificate);
    // The certificate must decode from Base64 to non-empty DER whose SHA-256 hex equals the
    // fingerprint exactly as text.
    if (!der || der->empty() || fingerprint.empty() ||
        Sha256Hex(std::string_view(reinterpret_cast<const char*>(der->data()), der->size())) != fingerprint) {
        throw SetupError("Brak potwierdzonego certyfikatu szkoly.");
    }
    school.identity.certificate = certificate;
    school.identity.fingerprint = fingerprint;
    return school;
}

// "installed" mode relies on the saved installation without a key. "teacher" mode first inspects
// the key and requires an application key for a components installation. Any other mode is
// refused.
KorvaneWorkstationSchool GetSetupLocalSchool(KorvaneEngine& engine, const KorvaneLocalSchoolInput& input) {
    const std::string mode = JsonString(input.auth, "mode");
    const bool installed = mode == "installed";
    Json inspection;
    if (!installed) {
        if (mode != "teacher") throw SetupError("Zaloguj sie, aby dodac nowe programy.");
        inspection = InspectSetupSchoolKey(engine, input.code ? input.code->View() : std::string_view(), input.auth);
        if (JsonString(inspection, "credential_kind") != "application_key" ||
            JsonString(inspection, "installation_mode") != "components") {
            throw SetupError("Najpierw zakoncz pelna instalacje serwera szkoly.");
        }
    }
    // Administrator consent is required in both modes, checked after the mode.
    if (!input.administrator) {
        throw SetupError("Potwierdz zgode Windows na dokonczenie instalacji na tym serwerze.");
    }
    const fs::path record = input.state / kKorvaneSchoolRecord;
    // Symbolic links are refused for both the state folder and the record before the record's
    // existence is tested.
    if (platform::IsSymlink(input.state) || platform::IsSymlink(record)) {
        throw SetupError("Niedozwolone dowiazanie instalacji.");
    }
    std::error_code ec;
    // An error from exists lands in ec and reads as a missing record.
    if (!fs::exists(record, ec)) {
        throw SetupError("Na tym komputerze nie ma zapisanej instalacji serwera. Wybierz logowanie nauczyciela.");
    }
    const std::optional<KorvaneSchoolContext> context = ReadSetupSchoolContext(input.state);
    // The saved context must be completed and recorded for this very machine root.
    if (!context || !context->completed || context->root != input.root) {
        throw SetupError("Najpierw wznow i zakoncz instalacje serwera szkoly.");
    }
    AssertSetupServiceOwnership(engine, input.root, &*context);

    WipedJson saved(KorvaneContextToJson(*context));
    KorvaneResumeOptions options;
    if (input.code) options.code = SecretText::Copy(input.code->View());
    options.auth = WipedJson(input.auth);
    options.release = GetSetupReleaseSummary(context->manifest);
    // The resume request carries the saved context, the code, the credentials and the release
    // summary. Its reply re-confirms this installation.
    const Json reply = SendSetupSchoolRequest(engine, NewSetupResume(engine, saved.value, options));

    const Json& bootstrap = context->bootstrap;
    // In teacher mode, the resumed server must share the key's rspo, and its server_id must be
    // among the inspected servers, whether active or not.
    if (!installed) {
        bool listed = false;
        if (const auto servers = inspection.find("servers"); servers != inspection.end() && servers->is_array()) {
            for (const Json& server : *servers) {
                listed = listed || (server.is_object() && Id(server, "id") == Id(reply, "server_id"));
            }
        }
        if (Id(reply, "rspo") != Id(inspection, "rspo") || !listed) {
            throw SetupError("Konto nauczyciela i lokalny serwer nie naleza do tej samej szkoly.");
        }
    }
    bool confirmed = JsonString(reply, "status") == "complete";
    for (const char* name : {"server_id", "school_id", "rspo", "installation_id"}) {
        // Each id must be non-empty and equal to the bootstrap's. For example, an empty
        // installation_id fails even if the bootstrap's is empty too.
        confirmed = confirmed && !Id(reply, name).empty() && Id(reply, name) == Id(bootstrap, name);
    }
    // The reply must also name the saved identity's fingerprint, which itself must be non-empty.
    confirmed = confirmed && JsonString(reply, "srv_identity_sha256") == context->identity.fingerprint &&
                !context->identity.fingerprint.empty();
    if (!confirmed) throw SetupError("VPS nie potwierdzil tozsamosci zakonczonej instalacji tego serwera.");

    KorvaneWorkstationSchool school;
    school.local = true;
    school.schoolId = Id(reply, "school_id");
    school.rspo = Id(reply, "rspo");
    school.serverId = Id(reply, "server_id");
    school.schoolName = JsonString(reply, "school_name", JsonString(bootstrap, "school_name"));
    school.lanEndpoint = JsonString(reply, "lan_endpoint");
    // The port comes from the saved bootstrap, not from the reply.
    if (const auto port = bootstrap.find("srv_port"); port != bootstrap.end()) school.srvPort = *port;
    // Unlike the key path, there is no certificate fallback here: the pinned identity must answer.
    auto pinned = PinnedIdentity(engine, school.lanEndpoint, context->identity.fingerprint, school.serverId, school.rspo);
    if (!pinned) throw SetupError("Lokalny SRV nie nalezy do potwierdzonej szkoly.");
    school.identity = std::move(*pinned);
    school.schoolNetwork = true;
    school.manifest = context->manifest;
    // Installed mode counts as upgrade-authorized. versionUpgradeAuthorized holds the reply's flag
    // there and stays null in teacher mode.
    school.upgradeAuthorized = installed || JsonIsTrue(inspection, "upgrade_authorized");
    if (installed) school.versionUpgradeAuthorized = JsonIsTrue(reply, "upgrade_authorized");
    return school;
}

Json GetSetupCurrentProgramsManifest(KorvaneEngine& engine, const KorvaneWorkstationSchool& school) {
    const KorvaneVersion version = KorvaneManifestVersion(school.manifest);
    // For example, a 0.9.7 school gets its own manifest back without any network request.
    if (version < KorvaneVersion::Of(0, 9, 8)) return school.manifest;
    static constexpr const char* kServerFirst =
        "Te programy wymagaja aktualizacji serwera szkoly. Na komputerze z KorvaneSRV uruchom SETUP i wybierz "
        "Aktualizuj szkole. Po jej zakonczeniu ponow instalacje programow. Obecne programy pozostawiono bez zmian.";
    Json current = GetKorvaneCurrentManifest(engine.network, version.Text());
    const std::string srv = SrvHash(school.manifest);
    // The current package set must carry the same KorvaneSRV hash as the school's manifest. An
    // empty school hash is refused as well.
    if (srv.empty() || SrvHash(current) != srv) throw SetupError(kServerFirst);
    // On the school network, the pinned identity's release must also name this version and the
    // same server hash.
    if (school.schoolNetwork) {
        const auto release = school.identity.identity.find("release");
        if (release == school.identity.identity.end() || !release->is_object() ||
            JsonString(*release, "version") != version.Text() || JsonString(*release, "srv_sha256") != srv) {
            throw SetupError(kServerFirst);
        }
    }
    return current;
}

}  // namespace korvane
