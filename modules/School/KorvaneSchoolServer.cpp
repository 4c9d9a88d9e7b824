/*
 * Installs the school server on this computer, holding a global named mutex for the whole run
 * after an administrator check. It reads the saved school context or pending installation from the
 * state folder and picks the release: the saved manifest for a resumed attempt, the chosen
 * channel's for a new one. Every package is downloaded, expanded into a private staging folder and
 * checked, and disk space is measured, before a code is redeemed through RegisterSetupSchool or a
 * saved context is resumed with the central server. It then installs WireGuard, checks the tunnel
 * route, lets KorvaneSchoolInstallRun install programs and database, starts and accepts the
 * server, and saves and completes the context. A StagingCleanup removes the staging folder on
 * every exit, and every failure is rethrown as a SetupError whose "setup_retry" is the state the
 * run had reached.
 */
#include "modules/Bootstrap/KorvaneMutex.h"
#include "modules/School/KorvaneSchoolServer.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Bootstrap/KorvaneSignedMessages.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/School/KorvaneSchoolFinish.h"
#include "modules/School/KorvaneSchoolInstall.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "modules/School/KorvaneSchoolVersions.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/SystemInfo.h"

#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Spare room added to the disk requirement below: 512 << 20 is 536,870,912 bytes (512 MiB).
constexpr std::uint64_t kDiskReserve = 512ull << 20;

// Decimal text of a server id, the form the inspection's servers list holds; 42 becomes "42" for
// the std::find comparison.
std::string ServerIdText(std::int64_t id) { return std::to_string(id); }

// Total size of the regular files under folder, skipping entries that are links; the iterator uses
// default options, so linked directories are not entered. A missing folder gives 0.
std::uint64_t FolderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    // The condition tests ec before every step, so the first listing error ends the walk and the
    // sum so far is returned.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += it->file_size(ec);
    }
    return bytes;
}

// The nearest existing folder of path, for the free space of its drive.
fs::path ExistingAncestor(fs::path path) {
    std::error_code ec;
    while (!path.empty() && !fs::exists(path, ec) && path != path.root_path()) path = path.parent_path();
    return path;
}

// The regex is compiled once. It accepts exactly "prepared-" followed by 32 lowercase hex digits,
// the form given to this run's staging folder, so no other folder in the state folder can be taken
// for staging.
bool IsStagingName(const std::string& name) {
    static const Regex pattern("^prepared-[0-9a-f]{32}$");
    return pattern.Matches(name);
}

// Staging folders are the only things the installation removes, and only by
// exact name directly inside the state folder.
void RemoveStaging(const fs::path& state, const fs::path& staging) {
    // The parent must equal the state folder as a path, not after normalising, and the name must
    // match the staging pattern; anything else throws before remove_all is reached.
    if (staging.parent_path() != state || !IsStagingName(staging.filename().string())) {
        throw SetupError("Niebezpieczna sciezka porzadkowania instalatora.");
    }
    // A staging entry that is itself a link is refused, so the recursive removal never follows it
    // elsewhere.
    if (platform::IsSymlink(staging)) throw SetupError("Dowiazanie w plikach tymczasowych.");
    fs::remove_all(staging);
}

// Scope guard for the staging folder. staging stays empty until the folder is created, so a
// failure before that deletes nothing. Declared inside the try block, it runs on success and on
// failure before the catch handler wraps the error. A failed removal only leaves a warning in the
// log, and every exception is swallowed because a destructor running during unwinding must not
// throw.
struct StagingCleanup {
    KorvaneEngine& engine;
    fs::path state;
    fs::path staging;
    ~StagingCleanup() {
        if (staging.empty()) return;
        try {
            InvokeKorvaneSetupStep(engine.log, "cleanup-staging", [&] { RemoveStaging(state, staging); });
        } catch (...) {
            try {
                WriteKorvaneSetupLog(engine.log, "cleanup-staging", "WARN",
                                     "Pozostaly pliki przygotowania; szczegoly w logu instalacji.");
            } catch (...) {
                // The run's own answer matters more than this warning.
            }
        }
    }
};

// The answer when the server is already installed: components_only is true, and the caller offers
// only workstation components with root, log_path and message.
Json ComponentsOnly(const fs::path& root, const fs::path& log, std::string message) {
    Json result = Json::object();
    result["components_only"] = true;
    result["root"] = root.string();
    result["log_path"] = log.string();
    result["message"] = std::move(message);
    return result;
}

// Compact form of the code as typed, removing hyphens, spaces and tabs; "AB-CD EF" becomes
// "ABCDEF". It is masked in the log so a key typed with separators is hidden in either form. Other
// whitespace is kept.
std::string RemovedBlanksAndHyphens(std::string_view code) {
    std::string text;
    for (char c : code) {
        if (c != '-' && c != ' ' && c != '\t') text += c;
    }
    return text;
}

}  // namespace

Json InstallSetupSchool(KorvaneEngine& engine, KorvaneSchoolRequest& request, const KorvaneSchoolServerSteps& steps) {
    // Before anything is read or sent, a failure reports that nothing was submitted.
    std::string retry = "not_submitted";
    fs::path logPath;
    const KorvaneSetupLocations locations = GetSetupLocations();
    // Empty paths in steps mean the machine's own locations; tests pass their own folders.
    const fs::path root = steps.root.empty() ? locations.installationRoot : steps.root;
    const fs::path state = steps.state.empty() ? locations.stateFolder : steps.state;

    // steps.isAdministrator replaces the system check when set.
    const bool administrator = steps.isAdministrator ? steps.isAdministrator() : platform::IsAdministrator();
    if (!administrator) {
        throw SetupError("Instalacja serwera wymaga potwierdzenia administratora Windows.").With("setup_retry", retry);
    }
    // TryTake does not wait: a second run refuses at once. The upgrade takes the same name, so an
    // installation and an upgrade never overlap. The mutex lives at function scope and is released
    // on every exit.
    std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
    if (!mutex) {
        throw SetupError(KorvaneMutexBusyText("Global\\KorvaneSETUP-Bootstrap", "Inna instalacja KORVANE jest w toku."))
            .With("setup_retry", retry);
    }

    try {
        // Created with an empty staging path; it is filled only once the staging folder exists.
        StagingCleanup cleanup{engine, state, {}};
        // The log starts before secrets are added, and every secret is added before a step can
        // write it.
        logPath = StartKorvaneSetupLog(engine.log, request.logDirectory);
        const std::string_view code = request.code.View();
        AddKorvaneSetupSecret(engine.log, code);
        // Each credential member of auth is masked; a member absent from auth presumably gives an
        // empty string.
        for (const char* member : {"pin", "password", "email", "login"}) {
            AddKorvaneSetupSecret(engine.log, JsonString(request.auth.value, member));
        }
        // The compact form is masked next to the typed form; the normalised form follows after its
        // own check.
        AddKorvaneSetupSecret(engine.log, SecretText(RemovedBlanksAndHyphens(code)));
        // A code that can never register stops before anything is asked.
        const SecretText normalised = code.empty() ? SecretText() : NormalizeKorvaneCode(code);
        AddKorvaneSetupSecret(engine.log, normalised);

        // The state folder is set up before records are read or staging leftovers listed.
        InitializeSetupPrivate(state);
        std::error_code ec;
        // A run killed earlier may have left staging folders; each one whose name matches the
        // pattern is removed as a logged step. If the state folder cannot be listed, ec is set and
        // the loop does nothing.
        for (const auto& entry : fs::directory_iterator(state, ec)) {
            if (!IsStagingName(entry.path().filename().string())) continue;
            InvokeKorvaneSetupStep(engine.log, "cleanup-interrupted-staging",
                                   [&] { RemoveStaging(state, entry.path()); });
        }

        // From here a failure while reading the records cannot say whether anything was submitted.
        retry = "unknown";
        // A saved context means registration was accepted earlier. Otherwise a pending
        // installation means a request may have reached the central server without a confirmed
        // answer, and neither means nothing was sent.
        std::optional<KorvaneSchoolContext> context = ReadSetupSchoolContext(state);
        std::optional<KorvanePendingInstallation> pending;
        if (context) {
            retry = "accepted";
        } else {
            pending = ReadSetupPendingInstallation(state);
            retry = pending ? "confirmation_pending" : "not_submitted";
            // A new identity comes after the downloads: its key is made
            // beside them.
            if (!pending && engine.services.certificates) engine.services.certificates->PrepareServerKey();
        }

        // The release: the exact one of a saved attempt, never the channel
        // pointer; a new installation takes the chosen channel's.
        Json manifest = InvokeKorvaneSetupStep(engine.log, "manifest", [&] {
            if (context) return GetSetupContextManifest(engine, {context->manifest, context->version, context->root},
                                                        state / "cache");
            // A pending record holds only the manifest, so version and root are passed empty.
            if (pending) return GetSetupContextManifest(engine, {pending->manifest, {}, {}}, state / "cache");
            return GetKorvaneManifest(engine.network, request.channel);
        });
        // The central server's compatibility with this release's SRV is checked before any
        // question is asked of it.
        InvokeKorvaneSetupStep(engine.log, "vps-compatibility",
                               [&] { AssertKorvaneVpsCompatibility(engine.network, manifest, "KorvaneSRV"); });
        // Releases older than 0.9.4 are refused here, before inspection, downloads or
        // registration.
        if (KorvaneManifestVersion(manifest) < KorvaneVersion::Of(0, 9, 4)) {
            throw SetupError(
                "Ten kanal nie zawiera jeszcze wydania obslugujacego automatyczna instalacje WireGuard i usluge SRV "
                "(wymagane 0.9.4 lub nowsze). Nie zuzyto kodu ani nie zmieniono komputera.");
        }

        // A school key is 25 uppercase letters or digits after normalising. Only such a key is
        // inspected this early; other codes, such as recovery codes, are inspected later under
        // "school-authorization".
        static const Regex schoolKey("^[A-Z0-9]{25}$");
        const bool isSchoolKey = schoolKey.Matches(normalised.View());
        std::optional<KorvaneSchoolInspection> inspection;
        // Sends the code as typed, not the normalised form, with the window's credentials. The
        // same lambda is handed to registration, so later inspections ask the same question.
        const auto inspect = [&] {
            return ParseSchoolInspection(SendSetupSchoolRequest(engine, WipedJson(Json{{"action", "inspect"}, {"code", code}, {"auth", request.auth.value}})));
        };
        // Only a new attempt is inspected here; a saved context or pending record has already
        // passed this check.
        if (isSchoolKey && !context && !pending) {
            inspection = InvokeKorvaneSetupStep(engine.log, "school-key", inspect);
            if (inspection->credentialKind != "application_key") {
                throw SetupError("Serwer centralny nie obsluguje jeszcze stalego klucza SETUP.");
            }
            // Replacing a server needs all three: recovery mode, canRestore, and the server's id
            // in the inspection's list. With replaceServer 42, the servers list must contain "42".
            if (request.replaceServer > 0 &&
                (inspection->mode != "recovery" || !inspection->canRestore ||
                 std::find(inspection->servers.begin(), inspection->servers.end(),
                           ServerIdText(request.replaceServer)) == inspection->servers.end())) {
                throw SetupError("Nie potwierdzono prawa do odtworzenia wskazanego serwera szkoly.");
            }
        }

        // A completed installation only tells the central server it was resumed, sending code and
        // credentials, and ignores the reply. Server and database are not touched.
        if (context && context->completed) {
            const WipedJson saved = KorvaneContextToJson(*context);
            InvokeKorvaneSetupStep(engine.log, "vps-resume", [&] {
                SendSetupSchoolRequest(engine, NewSetupResume(engine, saved.value, {SecretText::Copy(code), WipedJson(request.auth.value), {}, {}}));
            });
            return ComponentsOnly(root, logPath,
                                  "Pelna instalacja jest juz zakonczona. Wybierz skladniki do zainstalowania na "
                                  "stanowisku. Serwer i baza pozostaly bez zmian.");
        }
        // The run goes on only in "first_install" mode, or in "recovery" with a server to replace.
        // "components" leads to the components-only answer and any other mode refuses. inspection
        // is set here only if the school-key branch ran.
        if (inspection && inspection->mode != "first_install" &&
            !(inspection->mode == "recovery" && request.replaceServer > 0)) {
            if (inspection->mode == "components") {
                return ComponentsOnly(root, logPath,
                                      "Szkola ma juz zakonczona instalacje. Wybierz instalacje skladnikow; nie "
                                      "utworzono serwera ani bazy.");
            }
            throw SetupError(
                "Instalacja tej szkoly zostala juz rozpoczeta. Wznow ja na tym samym komputerze; odtworzenie wymaga "
                "osobnej zgody szkoly.");
        }

        // Without a saved context, nullptr is passed, which means no known installation owns the
        // service.
        InvokeKorvaneSetupStep(engine.log, "service-ownership", [&] {
            const KorvaneSchoolContext* saved = context ? &*context : nullptr;
            if (steps.serviceOwnership) steps.serviceOwnership(engine, root, saved);
            else AssertSetupServiceOwnership(engine, root, saved);
        });
        // Checked after service ownership, so a computer with a saved identity never starts a
        // recovery that would replace it.
        if (context && request.replaceServer > 0) {
            throw SetupError(
                "Na tym komputerze jest juz zachowana tozsamosc KORVANE. Aktualizacje wykonaj bez kodu i bez "
                "odtworzenia. Odtworzenie z nowa tozsamoscia uruchom na nowym komputerze. Nie zmieniono obecnego "
                "serwera.");
        }

        // Checks that only a new attempt needs; a pending attempt passed them before its request
        // was saved.
        if (!context && !pending) {
            InvokeKorvaneSetupStep(engine.log, "network-conflicts", [&] { TestSetupWgNetwork(engine, state, std::nullopt); });
            InvokeKorvaneSetupStep(engine.log, "vps-capabilities",
                                   [&] { SendSetupSchoolRequest(engine, WipedJson(Json{{"action", "capabilities"}})); });
            // Codes that are not school keys get their first inspection here.
            if (!inspection) inspection = InvokeKorvaneSetupStep(engine.log, "school-authorization", inspect);
            // An existing server is accepted only when the person chose one to replace.
            if (!inspection->servers.empty() && request.replaceServer <= 0) {
                throw SetupError("Szkola ma juz SRV. Odtworzenie wymaga jawnego wyboru istniejacego serwera.");
            }
            // An existing, non-empty root without a saved context is refused. If exists fails, ec
            // is set and the result is false, so the check is skipped.
            if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
                throw SetupError("Nieznany istniejacy katalog KORVANE. Nie zmieniono danych.");
            }
        }

        // Every package is downloaded and checked before the code is
        // redeemed, the tunnel installed or the database created.
        const std::vector<std::string> components = GetKorvaneSchoolPrograms(manifest, KorvanePackageIds(manifest));
        // The archive paths are kept by component id because the install run receives them with
        // installation.archives.
        std::map<std::string, fs::path> archives;
        for (const auto& id : components) {
            archives[id] = InvokeKorvaneSetupStep(engine.log, "download-" + id, [&] {
                return SaveKorvaneArtifact(engine.network, manifest, id, state / "cache");
            });
        }
        // Sixteen random bytes give a name the staging pattern accepts. Assigning it to
        // cleanup.staging before the folder is created means the guard removes it on every exit
        // from here on.
        cleanup.staging = state / ("prepared-" + GetSetupRandom(16));
        platform::CreatePrivateFolder(cleanup.staging);
        for (const auto& id : components) {
            InvokeKorvaneSetupStep(engine.log, "verify-" + id, [&] {
                // Expanding each archive into its own folder under staging is the package check;
                // nothing is written into root yet.
                ExpandKorvanePackage(manifest, id, archives.at(id), cleanup.staging / id);
            });
        }
        // The database payload comes only from the staged SRV package.
        const fs::path payloadFolder = cleanup.staging / "KorvaneSRV" / "database-payload";
        const fs::path payload = payloadFolder / "payload";
        const fs::path payloadManifest = payloadFolder / "database-payload.json";
        InvokeKorvaneSetupStep(engine.log, "verify-database-payload",
                               [&] { AssertOwnedPayload(payload, payloadManifest); });
        InvokeKorvaneSetupStep(engine.log, "disk-space", [&] {
            // Twice the staging size plus the payload plus 512 MiB. With 300 MiB staged and a 100
            // MiB payload: 600 + 100 + 512 = 1212 MiB. The payload lies inside staging, so it is
            // counted in both terms.
            const std::uint64_t required = 2 * FolderBytes(cleanup.staging) + FolderBytes(payload) + kDiskReserve;
            // The probe reads the nearest existing folder of root because root may not exist yet;
            // steps.freeDiskBytes replaces the system call in tests.
            const std::optional<std::uint64_t> freeBytes = steps.freeDiskBytes ? steps.freeDiskBytes(ExistingAncestor(root))
                                                                          : platform::FreeDiskBytes(ExistingAncestor(root));
            // An unreadable figure refuses instead of assuming there is room.
            if (!freeBytes) {
                throw SetupError("Nie odczytano wolnego miejsca na dysku katalogu " + root.string() +
                                 ". Nie rozpoczeto instalacji bazy.");
            }
            const std::uint64_t available = *freeBytes;
            WriteKorvaneSetupLog(engine.log, "disk-space", "INFO",
                                 "available_bytes=" + std::to_string(available) +
                                     "; required_bytes=" + std::to_string(required));
            if (available < required) {
                throw SetupError(
                    "Za malo wolnego miejsca na programy, ich kopie i KorvaneDB. Nie rozpoczeto instalacji bazy.");
            }
        });
        // symlink_status keeps a link named KorvaneTls.exe from passing as a file. A release
        // without it is refused before the code is redeemed.
        if (!fs::is_regular_file(fs::symlink_status(cleanup.staging / "KorvaneSRV" / "KorvaneTls.exe", ec))) {
            throw SetupError("Wydanie nie zawiera bezpiecznej tozsamosci SRV. Kod nie zostal zuzyty.");
        }
        const KorvaneWgTools tools =
            InvokeKorvaneSetupStep(engine.log, "wireguard-tools", [&] { return GetWgTools(steps.wireguardTools); });
        // Asked again after the downloads, right before the code is redeemed or the saved context
        // resumed.
        InvokeKorvaneSetupStep(engine.log, "vps-compatibility",
                               [&] { AssertKorvaneVpsCompatibility(engine.network, manifest, "KorvaneSRV"); });

        if (!context) {
            KorvaneRegistrationInput registration;
            // Clone and copy leave the request's own secrets untouched for the rest of the run.
            registration.code = request.code.Clone();
            registration.auth = WipedJson(request.auth.value);
            registration.replaceServer = request.replaceServer;
            registration.root = root;
            registration.manifest = manifest;
            registration.inspect = inspect;
            // Called only when registration needs a new pending installation. It captures locals
            // by reference, which stay valid because RegisterSetupSchool returns before they leave
            // scope.
            registration.newPending = [&] {
                KorvanePendingInstallation created;
                created.lan = GetSetupLanAddress(steps.lan ? steps.lan() : SystemLanView());
                created.identity = NewSetupIdentity(engine, created.lan);
                created.ports = GetSetupPorts(steps.ports);
                created.wgPublicKey = NewSetupWireGuardKey(engine, tools, state);
                created.token = SecretText(GetSetupRandom());
                created.replace = request.replaceServer;
                created.components = components;
                // Empty when no inspection was made before registration.
                created.schoolId = inspection ? inspection->schoolId : std::string();
                created.manifest = manifest;
                return created;
            };
            // RegisterSetupSchool updates inspection and retry through references, so a failure
            // inside it reports the retry state of that moment.
            context = RegisterSetupSchool(engine, state, registration, std::move(pending), inspection, retry);
        } else {
            // Both paths are made absolute and lexically normal before comparing, so two spellings
            // of the same folder match. A different root refuses without changes.
            if (fs::absolute(context->root).lexically_normal() != fs::absolute(root).lexically_normal()) {
                throw SetupError("Zapisana instalacja szkoly nalezy do katalogu " + context->root.string() +
                                 ". Nie zmieniono danych.");
            }
            // A saved context without a WireGuard public key is refused here without changes.
            if (context->wgPublicKey.empty()) {
                throw SetupError(
                    "Istniejaca instalacja wymaga kontrolowanego przejscia na software WireGuard. Zachowano "
                    "konfiguracje.");
            }
            // The saved identity's certificate is fetched before the resume signs with it; the
            // saved token is masked before any step can log it.
            GetSetupCertificate(engine, context->identity);
            AddKorvaneSetupSecret(engine.log, context->token.View());
            // An accepted but unfinished installation asks the central server first. "complete" in
            // the reply means only the local completion is left, so database and tunnel are not
            // installed again.
            if (!context->completed) {
                const WipedJson saved = KorvaneContextToJson(*context);
                Json reply = InvokeKorvaneSetupStep(engine.log, "vps-resume", [&] {
                    return SendSetupSchoolRequest(engine, NewSetupResume(engine, saved.value));
                });
                // The status is read before CleanseJson wipes the reply.
                const bool complete = JsonString(reply, "status") == "complete";
                CleanseJson(reply);
                if (complete) {
                    CompleteAcceptedSetupSchool(engine, state, root, *context, steps.shortcuts);
                    return ComponentsOnly(root, logPath,
                                          "Serwer centralny potwierdzil zakonczona instalacje. Nie powtarzano "
                                          "instalacji bazy ani tunelu. Mozesz instalowac skladniki.");
                }
            }
        }
        // A bootstrap already marked complete, whether from registration just now or from the
        // saved context, also needs only the local completion.
        if (JsonString(context->bootstrap, "status") == "complete") {
            CompleteAcceptedSetupSchool(engine, state, root, *context, steps.shortcuts);
            return ComponentsOnly(root, logPath,
                                  "Potwierdzono zakonczona instalacje. Mozesz instalowac skladniki; baza i tunel nie "
                                  "byly instalowane ponownie.");
        }

        AddKorvaneSetupSecret(engine.log, JsonString(context->bootstrap, "gateway_key"));
        // A bootstrap without "wireguard" gives an empty object to KorvaneWgPeerFromJson.
        const KorvaneWgPeer peer = KorvaneWgPeerFromJson(context->bootstrap.value("wireguard", Json::object()));
        platform::ServiceManager& services = platform::RequireService(engine.services.serviceManager, "uslug");
        const fs::path srv = root / "KorvaneSRV" / "KorvaneSRV.exe";
        const auto existingSrv = services.Query("KorvaneSRV");
        // An existing service is treated as ours only when its binary path is exactly the quoted
        // SRV path followed by " -service", for example
        // "\"C:\\KORVANE\\KorvaneSRV\\KorvaneSRV.exe\" -service". Any other service with that name
        // is refused before anything changes.
        if (existingSrv && existingSrv->binaryPath != "\"" + srv.string() + "\" -service") {
            throw SetupError("Nie zmieniono obcej uslugi SRV.");
        }

        KorvaneSchoolInstallation installation;
        installation.bootstrap = context->bootstrap;
        installation.manifest = manifest;
        installation.archives = archives;
        installation.root = root;
        installation.payload = payload;
        installation.payloadManifest = payloadManifest;
        installation.stagedServer = cleanup.staging / "KorvaneSRV" / "KorvaneSRV.exe";
        installation.databasePort = steps.databasePort;
        // Called by the install run. It prepares the school network and writes a client profile
        // for every component except SRV. It captures by reference; context, components and steps
        // all outlive school.Finish().
        installation.beforeDatabase = [&] {
            if (steps.prepareNetwork) steps.prepareNetwork(engine, root, *context);
            else PrepareSetupSchoolNetwork(engine, root, *context);
            for (const auto& id : components) {
                if (id == "KorvaneSRV") continue;
                if (steps.clientProfile) {
                    steps.clientProfile(engine, root, id, context->bootstrap, context->identity);
                } else {
                    SetSetupClient(engine, root, id, context->bootstrap,
                                   KorvaneSchoolIdentity{Json(), context->identity.certificate,
                                                         context->identity.fingerprint});
                }
            }
        };
        // The database's initialisation needs nothing of the tunnel: it runs
        // beside it, and the programs and the database are still recorded in
        // their fixed order by Finish.
        KorvaneSchoolInstallRun school(engine, installation);

        InvokeKorvaneSetupStep(engine.log, "wireguard-service",
                               [&] { InstallSetupWireGuard(engine, tools, state, peer, context->wgPublicKey); });
        // The route to the peer's address must leave through the local address the bootstrap
        // assigned; a different route refuses before the database is installed.
        InvokeKorvaneSetupStep(engine.log, "tunnel-http-before-database", [&] {
            KorvaneWgRouteOptions options;
            options.expectedAddress = peer.address;
            options.wgExe = tools.wg;
            options.expectedPublicKey = peer.vpsPublicKey;
            options.waitSeconds = steps.tunnelWaitSeconds;
            options.localAddress = steps.tunnelAddress;
            const KorvaneWgRoute route = GetSetupRoute(engine, options);
            if (route.local != peer.address) throw SetupError("Trasa nie prowadzi przez przypisany interfejs WireGuard.");
        });

        if (existingSrv) {
            // Stays disabled until a later run has proven a compatible
            // program and schema: schema changes are not atomic.
            InvokeKorvaneSetupStep(engine.log, "stop-owned-srv", [&] {
                // Disabled before it is stopped, so nothing restarts the old server while files
                // and schema change.
                services.SetStartType("KorvaneSRV", platform::ServiceStartType::Disabled);
                services.Stop("KorvaneSRV", std::chrono::seconds(30));
            });
        }

        const KorvaneSchoolInstallResult installed =
            InvokeKorvaneSetupStep(engine.log, "install-programs-then-database", [&] { return school.Finish(); });

        // steps.startAndAccept replaces StartSetupSchool in tests; either may change *context,
        // such as a corrected LAN address, which is saved next.
        Json checks = InvokeKorvaneSetupStep(engine.log, "start-srv-and-verify-both-directions", [&] {
            return steps.startAndAccept ? steps.startAndAccept(engine, root, *context)
                                        : StartSetupSchool(engine, root, *context);
        });

        // The accepted state (version, a corrected LAN address) is kept at
        // once; completed only after the last step, so a run killed before
        // it finishes the rest on the next run.
        context->version = JsonString(manifest, "version");
        // The context is saved before completion, so a run killed during CompleteSetupSchool
        // resumes with the version already recorded.
        SaveSetupSchoolContext(state, *context);
        CompleteSetupSchool(engine, state, root, *context, installed.components, steps.shortcuts);

        WriteKorvaneSetupLog(engine.log, "installation", "OK",
                             "Baza, SRV i aplikacje przygotowane; test z innego komputera LAN pozostaje osobnym "
                             "odbiorem.");
        Json result = Json::object();
        result["log_path"] = logPath.string();
        result["message"] = "Przygotowano KorvaneSRV i KorvaneDB; programy tej instalacji sa gotowe. Potwierdzono "
                            "komunikacje SRV z baza i VPS. Nauczycieli i klasy przygotuj teraz w panelu szkoly na " +
                            std::string(kKorvanePublicSite) + "; potem zamow uslugi.\r\n" +
                            GetSetupInstalledVersionSummary(root, installed.components, manifest);
        // The message is extended when the service manager reports that services do not start at
        // boot.
        if (!engine.services.serviceManager->StartsAtBoot()) {
            result["message"] = JsonString(result, "message") + "\r\n" + platform::kServicesNotStartedAtBoot;
        }
        result["installed_components"] = installed.components;
        result["checks"] = checks;
        result["root"] = root.string();
        result["database_port"] = installed.databasePort;
        return result;
    } catch (const std::exception& error) {
        // The first failure's facts (api_code and the rest) travel on with the
        // wrapping failure; only the retry state is this run's.
        Json data = Json::object();
        // A SetupError's data, such as api_code, is kept. Other exceptions start from an empty
        // object. Either way setup_retry is replaced by this run's value.
        if (const auto* setup = dynamic_cast<const SetupError*>(&error)) data = setup->Data();
        data["setup_retry"] = retry;
        std::string message = error.what();
        // The log entry and the log path are added only if the log was started. A failure while
        // writing is swallowed so the original message still reaches the person.
        if (!logPath.empty()) {
            try {
                WriteKorvaneSetupLog(engine.log, "installation", "INTERRUPTED",
                                     message + " Zachowano baze i tozsamosc. Uruchom ten sam instalator ponownie.");
            } catch (...) {
                // The failure itself is what the person must see.
            }
            message += " Log instalacji: " + logPath.string() + ". Zachowano dane i mozliwosc wznowienia.";
        }
        SetupError wrapped(message);
        wrapped.Data() = std::move(data);
        throw wrapped;
    }
}

}  // namespace korvane
