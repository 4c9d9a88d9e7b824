#pragma once
// The teacher's programs on a school computer: the school and its release
// resolved, the plan with dependencies and retained programs, every package
// downloaded, checked and its running programs closed (with consent) before
// the first one is replaced, then the packages, profiles and shortcuts.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/KorvaneEngine.h"
#include "platform/Process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct KorvaneWorkstationRequest {
    SecretText code;  // the school key as typed
    WipedJson auth;   // the window's credentials
    KorvaneProgramList components;
    std::filesystem::path logDirectory;
};

// How long root waits for one answer of the user's process (it may ask the
// person to close programs and unpack several packages) before it ends it.
inline constexpr std::chrono::milliseconds kKorvaneUserPartLimit = std::chrono::minutes(30);

// What the operation reaches of the machine; tests replace it.
struct KorvaneWorkstationSteps {
    std::function<bool()> isAdministrator;
    // Root working for an ordinary user (an elevated run).
    std::function<bool()> actsForAnotherUser;
    std::filesystem::path state;        // empty: the machine's state folder
    std::filesystem::path machineRoot;  // empty: KORVANE under Program Files
    std::filesystem::path userRoot;     // empty: KORVANE under the user's local application data
    std::filesystem::path cache;        // empty: KorvaneSETUP/cache there
    // An elevated run acting for a user hands that user's programs to a
    // process of the user's: the account (empty: the user the run acts
    // for), the program it runs with "--user-part" (empty: this
    // executable) and the root-owned folder its packages are read from
    // (empty: KorvaneSETUP-user-part under ProgramData).
    std::optional<platform::UserAccount> user;
    std::filesystem::path userPartProgram;
    std::filesystem::path userPartFolder;
    // How long one answer of the user's process may take.
    std::chrono::milliseconds userPartLimit = kKorvaneUserPartLimit;
};

// Where an operation of this computer finds its roots and cache.
struct KorvaneWorkstationPlaces {
    std::filesystem::path state;
    std::filesystem::path machineRoot;
    std::filesystem::path userRoot;
    std::filesystem::path cache;
    bool administrator = false;
    bool elevatedForUser = false;
};
// KORVANE under the local application data folder of the user the engine acts for.
std::filesystem::path GetSetupUserRoot(const KorvaneEngine& engine);
KorvaneWorkstationPlaces GetSetupWorkstationPlaces(const KorvaneEngine& engine, const KorvaneWorkstationSteps& steps);

// The school key normalised; a recovery code or anything else is refused.
SecretText RequireSetupSchoolKey(const SecretText& code);

// Registers the key (as typed and normalised) and the credentials' secret
// members for masking.
void AddSetupWorkstationSecrets(KorvaneEngine& engine, const SecretText& code, const SecretText& key,
                                const Json& auth);

struct KorvaneWorkstationSchool;

// Install-SetupSharedProgram: the package result, or {component, version,
// status "preserved-newer", destination} for a shared program (TCR, Office,
// DIR, LIB, SAL) installed at a newer version or build than this school's:
// one binary serves several schools and adding an older one never takes it
// down. Called once the program's compatibility with the school's server was
// confirmed for this run (the download asks it).
Json InstallSetupSharedProgramChecked(KorvaneEngine& engine, const Json& manifest, const std::string& id,
                                      const std::filesystem::path& archive, const std::filesystem::path& root);

// A running classroom station whose desktop program did not agree to close.
inline constexpr std::string_view kKorvaneSalInstallDeferred =
    "Aktualizacja SAL odlozona: program SAL na stanowisku nie zgodzil sie na zamkniecie (alarm lub praca "
    "uzytkownika). Stanowisko dziala dalej w dotychczasowej wersji; ponow instalacje SAL pozniej.";

// The programs of one root, downloaded and checked: running ones are closed
// (with consent) and their files free before the first is replaced, then
// each package and profile, the retained programs' profiles and the
// shortcuts. Returns the package results.
struct KorvaneRootPrograms {
    std::filesystem::path root;
    KorvaneProgramList install;
    KorvaneProgramList retained;
    std::map<std::string, std::filesystem::path> archives;
};
Json ApplySetupWorkstationPrograms(KorvaneEngine& engine, const Json& manifest, const KorvaneRootPrograms& programs,
                                   const Json& bootstrap, const KorvaneSchoolIdentity& identity);

// The school server's address for the program profiles.
Json ProfileBootstrapOf(const KorvaneWorkstationSchool& school);

// The school and the release its programs come from ("school-authorization",
// then "manifest"): the local school on the school server (serverComputer),
// else the school of the key; unfinished: the refusal for a school whose
// server installation is not finished.
KorvaneWorkstationSchool ResolveSetupWorkstationSchool(KorvaneEngine& engine, const KorvaneWorkstationPlaces& places,
                                                       bool serverComputer, const SecretText& code, const Json& auth,
                                                       const KorvaneProgramList& selected, std::string_view unfinished);

// Runs a workstation installation or a program sync. A failure without a
// retry state of its own gets the operation's: "not_started" while nothing
// was changed (a refused key, login or school, a failed download), "unknown"
// once the operation sets it so, before it closes or replaces a program.
Json RunSetupProgramOperation(const std::function<Json(std::string& retry)>& operation);

// Install-SetupWorkstation: {message, log_path, root, component_roots,
// sal_station_setup, installed_components, retained_components, results}.
Json InstallSetupWorkstation(KorvaneEngine& engine, KorvaneWorkstationRequest& request,
                             const KorvaneWorkstationSteps& steps = {});

}  // namespace korvane
