/*
 * Decides and carries out the update of one installed program against the releases of the school
 * servers it serves. GetAutoUpdateScope picks the allowed program roots and the download folder.
 * The plan validates the target, asks every school what it offers through OfferOf, requires all
 * schools to agree, and then chooses "update", "current" or "server-update".
 * InvokeKorvaneProgramUpdate takes a global mutex, plans, and downloads into a fresh private
 * folder. It then plans again to confirm nothing changed before installing, and removes the folder
 * on success and on failure.
 */
#include "modules/AutoUpdate/KorvaneAutoUpdate.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/AutoUpdate/KorvaneAutoUpdateSchools.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/School/KorvaneSchoolServer.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/Random.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Followed by 32 hex digits from NewGuid, which is exactly the shape RemoveDownloadFolder accepts.
constexpr const char* kDownloadPrefix = "KorvaneProgramUpdate-";

// Returns null when "components" is missing or not an object, or when the app's entry is not an
// object. The pointer stays valid only while the manifest does.
const Json* EntryOf(const Json& manifest, std::string_view app) {
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return nullptr;
    const auto entry = components->find(app);
    return entry != components->end() && entry->is_object() ? &*entry : nullptr;
}

// Gives an empty string when the manifest has no SRV entry.
std::string Srv(const Json& manifest) {
    const Json* entry = EntryOf(manifest, kKorvaneSRV);
    return entry ? JsonString(*entry, "sha256") : std::string();
}

// The "build" number as text, or "?" when it is absent or not an integer. A build of 412 gives
// "412".
std::string BuildText(const Json& entry) {
    const auto build = entry.find("build");
    return build != entry.end() && build->is_number_integer() ? std::to_string(build->get<std::int64_t>()) : "?";
}

// Two null entries are the same package and a single null is not. Otherwise both the hash and the
// file name must match.
bool SamePackage(const Json* a, const Json* b) {
    if (!a || !b) return a == b;
    return JsonString(*a, "sha256") == JsonString(*b, "sha256") && JsonString(*a, "file") == JsonString(*b, "file");
}

// Only HTTP request errors and interrupted transfers count. Every other SetupError keeps its own
// message.
bool TransportFailure(const SetupError& error) {
    return dynamic_cast<const EKorvaneHttpRequest*>(&error) || dynamic_cast<const EKorvaneTransferInterrupted*>(&error);
}

// A transport failure is rethrown as a user message tagged "update_stage" = "vps-manifest", which
// the update script's diagnostic reports.
Json CurrentSetOf(KorvaneEngine& engine, const std::string& version) {
    try {
        return GetKorvaneCurrentManifest(engine.network, version);
    } catch (const SetupError& error) {
        if (!TransportFailure(error)) throw;
        throw SetupError(std::string("Nie pobrano wykazu aktualizacji z ") + kKorvanePublicSite +
                         ". Sprawdz polaczenie z Internetem. Nie podmieniono programu.")
            .With("update_stage", "vps-manifest");
    }
}

// What one school offers this program: its candidate set, or nothing when
// only a server update can bring the program further.
struct SchoolOffer {
    // The published manifest for the school's release version.
    Json current;
    // Stays null when no downloadable set matches the school's SRV.
    Json candidate;  // null: "server-update"
    // Set only when the published set's SRV differs from the school's.
    std::string notice;
};

// When the published set carries the school's SRV hash, it is also the candidate. Otherwise the
// manifest of exactly that version and SRV hash is fetched, and if it cannot be fetched the
// candidate stays null.
SchoolOffer OfferOf(KorvaneEngine& engine, const KorvaneSchoolRelease& release, std::string_view app) {
    SchoolOffer offer;
    offer.current = CurrentSetOf(engine, release.version);
    if (Srv(offer.current) == release.srvSha256) {
        offer.candidate = offer.current;
    } else {
        offer.notice = "Dostepna jest nowsza aktualizacja KORVANE " + JsonString(offer.current, "version") +
                       ". Na komputerze serwera szkoly uruchom SETUP i wybierz Aktualizuj szkole. Zaktualizuje to SRV "
                       "i baze. Do tego czasu zachowano program zgodny z obecnym serwerem.";
        try {
            offer.candidate = GetKorvaneReleaseManifest(engine.network, release.version, release.srvSha256);
        } catch (const SetupError&) {
            return offer;  // the server's own build is not downloadable: only the server update helps
        }
    }
    // Whatever was found must name the school's version and SRV hash and list the app. The app's
    // package must also equal the published one, or the candidate is dropped and only a server
    // update remains.
    if (JsonString(offer.candidate, "version") != release.version || Srv(offer.candidate) != release.srvSha256 ||
        !EntryOf(offer.candidate, app)) {
        throw SetupError("Nie potwierdzono zgodnosci programu z SRV szkoly.");
    }
    // A published file name must never fetch a retired snapshot's other bytes.
    if (!SamePackage(EntryOf(offer.candidate, app), EntryOf(offer.current, app))) offer.candidate = Json();
    return offer;
}

// The channel pointer's newer version, for information only.
std::string NewerReleaseNotice(KorvaneEngine& engine, const Json& current) {
    // Any failure, including an unparsable version, yields an empty notice. An equal or older
    // channel version yields empty too.
    try {
        const Json latest = GetKorvaneManifest(engine.network, JsonString(current, "channel"));
        const auto latestVersion = KorvaneVersion::Parse(JsonString(latest, "version"));
        const auto currentVersion = KorvaneVersion::Parse(JsonString(current, "version"));
        if (latestVersion && currentVersion && *latestVersion > *currentVersion) {
            return "Dostepna jest nowsza wersja KORVANE " + latestVersion->Text() + ". Szkola pracuje na " +
                   currentVersion->Text() +
                   ". Na komputerze serwera szkoly uruchom SETUP i wybierz Aktualizuj szkole, aby zaktualizowac SRV "
                   "i baze.";
        }
    } catch (const std::exception&) {
        // Information only.
    }
    return {};
}

// The download folder of one update: removed only when it is exactly what
// this run made, with nothing linked inside.
void RemoveDownloadFolder(const fs::path& downloads, const fs::path& folder) {
    // Compiled once and anchored, so only a whole generated folder name matches.
    static const Regex name("^KorvaneProgramUpdate-[0-9a-f]{32}$");
    // The folder must be a direct child of the downloads folder.
    if (folder.parent_path() != downloads || !name.Matches(folder.filename().string())) return;
    std::error_code ec;
    if (platform::IsSymlink(folder) || !fs::is_directory(folder, ec)) return;
    // One symlink anywhere inside leaves the whole folder in place.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec)) return;
    }
    fs::remove_all(folder, ec);
}

}  // namespace

// Acting for another user moves downloads into the machine-wide program data folder. A plain run
// uses the temp folder.
KorvaneAutoUpdateScope GetAutoUpdateScope(const KorvaneEngine& engine, bool actsForAnotherUser) {
    KorvaneAutoUpdateScope scope;
    scope.roots = GetAutoUpdateRoots(engine.folders, actsForAnotherUser);
    scope.downloads = actsForAnotherUser ? engine.folders.programData / "KorvaneSETUP" / "program-updates"
                                         : engine.folders.temp;
    return scope;
}

KorvaneProgramUpdatePlan GetKorvaneProgramUpdatePlan(KorvaneEngine& engine, const fs::path& executable,
                                                     const KorvaneAutoUpdateScope& scope) {
    KorvaneProgramUpdatePlan plan;
    // The last argument false only checks the target, and the result supplies app, receipt, path
    // and repair flags.
    plan.target = AssertAutoUpdateTarget(engine, executable, scope.roots, false);
    const std::string& app = plan.target.app;
    const std::vector<KorvaneAutoUpdateSchool> schools = GetAutoUpdateSchools(engine, plan.target, scope.roots);

    // The first school's offer becomes the reference. Every later school must match its published
    // version and its app package hash, and must agree on whether a candidate exists at all.
    std::optional<SchoolOffer> chosen;
    bool serverUpdate = false;
    for (const KorvaneAutoUpdateSchool& school : schools) {
        SchoolOffer offer = OfferOf(engine, school.release, app);
        // Any one school needing a server update forces "server-update" for the whole plan.
        if (offer.candidate.is_null()) serverUpdate = true;
        if (!chosen) {
            chosen = std::move(offer);
            continue;
        }
        const Json* first = chosen->candidate.is_null() ? nullptr : EntryOf(chosen->candidate, app);
        const Json* other = offer.candidate.is_null() ? nullptr : EntryOf(offer.candidate, app);
        if (JsonString(chosen->current, "version") != JsonString(offer.current, "version") ||
            (first && other && JsonString(*first, "sha256") != JsonString(*other, "sha256")) || (!first != !other)) {
            throw SetupError(
                "Szkoly korzystaja z roznych wydan. Wspolny program pozostawiono bez zmian; najpierw uzgodnij "
                "aktualizacje ich SRV i baz.");
        }
    }
    plan.published = chosen->current;
    plan.notice = chosen->notice;
    // The channel's newer-version notice, when present, replaces the school's notice.
    if (const std::string newer = NewerReleaseNotice(engine, plan.published); !newer.empty()) plan.notice = newer;
    const std::string summary = GetKorvaneProgramVersionSummary(plan.target.path, &plan.published, app);

    if (serverUpdate) {
        plan.action = "server-update";
        plan.message = summary + " " + plan.notice;
        return plan;
    }
    const Json& candidate = chosen->candidate;
    const Json& entry = *EntryOf(candidate, app);
    std::string decision;
    // The order decides: a newer installed program is kept first, then a held-back hash is kept.
    // An older program, a needed repair or an open transaction means "update", and anything else
    // is "current".
    if (CompareSetupInstalledProgram(plan.target.receipt, candidate, app) == KorvaneInstalledStanding::Newer) {
        plan.action = "current";
        decision = "Zachowano nowsza zainstalowana wersje programu.";
    } else if (TestKorvaneUpdateHeld(plan.target.receipt, JsonString(entry, "sha256"))) {
        plan.action = "current";
        decision = "Zachowano sprawdzona wersje. Ta poprawka zostala wycofana przez SETUP.";
    } else if (CompareSetupInstalledProgram(plan.target.receipt, candidate, app) == KorvaneInstalledStanding::Older ||
               plan.target.needsRepair || plan.target.transactionOpen) {
        plan.action = "update";
        decision = "Dostepna jest zgodna aktualizacja " + JsonString(candidate, "version") + " build " +
                   BuildText(entry) + ".";
    } else {
        plan.action = "current";
        decision = "Program jest aktualny.";
    }
    // The VPS compatibility check runs only for an update, and only an update plan carries a
    // manifest.
    if (plan.action == "update") {
        // Asked while the old program is still usable.
        AssertKorvaneVpsCompatibility(engine.network, candidate, app);
        plan.manifest = candidate;
    }
    plan.message = summary + " " + decision;
    return plan;
}

// Refuses a SAL executable by its stem, ignoring ASCII case.
std::string InvokeKorvaneProgramUpdate(KorvaneEngine& engine, const fs::path& executable,
                                       const KorvaneAutoUpdateScope& scope, bool sameVersionOnly) {
    if (EqualsIgnoreAsciiCase(executable.stem().string(), kKorvaneSAL)) {
        throw SetupError("Aktualizacje SAL prowadzi SETUP.");
    }
    // The mutex lives until the function returns or throws, so the whole download and install runs
    // under it.
    std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
    if (!mutex) throw SetupError("Trwa inna instalacja KORVANE. Uruchomiono dotychczasowy program.");

    // Settles any interrupted transaction first, so the plan sees a consistent folder.
    AssertAutoUpdateTarget(engine, executable, scope.roots, true);
    const KorvaneProgramUpdatePlan plan = GetKorvaneProgramUpdatePlan(engine, executable, scope);
    if (plan.action != "update") return plan.message;
    const KorvaneAutoUpdateTarget& target = plan.target;
    const std::string summary = GetKorvaneProgramVersionSummary(target.path, &plan.published, target.app);
    // Stops a version change, for example a receipt at 3.2.0 against a candidate at 3.3.0, while
    // still allowing a same-version rebuild.
    if (sameVersionOnly && JsonString(plan.manifest, "version") != JsonString(target.receipt, "version")) {
        return summary + " Zmiana wersji wymaga zatwierdzenia administratora serwera. Program zachowano.";
    }

    platform::CreateDirectoriesNoLinks(scope.downloads, 0700);
    const fs::path folder = scope.downloads / (kDownloadPrefix + NewGuid().Hex32());
    // Exclusive creation fails if the name already exists, so a folder someone else put there is
    // never reused.
    if (!platform::CreateFolderExclusive(folder, 0700)) {
        throw SetupError("Nie utworzono folderu pobierania " + folder.string() + ".");
    }
    try {
        const fs::path archive = SaveKorvaneArtifact(engine.network, plan.manifest, target.app, folder);
        AssertKorvaneProgramFilesAvailable(engine, target.folder, target.app);
        // Plans again after the download. An update is installed only if it is still planned with
        // the same version and the same package hash.
        const KorvaneProgramUpdatePlan again = GetKorvaneProgramUpdatePlan(engine, executable, scope);
        const Json* before = EntryOf(plan.manifest, target.app);
        const Json* after = again.action == "update" ? EntryOf(again.manifest, target.app) : nullptr;
        if (!after || JsonString(again.manifest, "version") != JsonString(plan.manifest, "version") ||
            JsonString(*after, "sha256") != JsonString(*before, "sha256")) {
            throw SetupError(
                "Stan szkoly zmienil sie podczas pobierania. Zachowano obecny program; ponow sprawdzenie przy "
                "nastepnym uruchomieniu.");
        }
        InstallKorvanePackage(engine, plan.manifest, target.app, archive, target.folder);
    } catch (...) {
        RemoveDownloadFolder(scope.downloads, folder);
        throw;
    }
    RemoveDownloadFolder(scope.downloads, folder);
    // The summary is taken again after the install, so it reports the program as now installed.
    return GetKorvaneProgramVersionSummary(target.path, &plan.published, target.app) + " Aktualizacja zakonczona.";
}

}  // namespace korvane
