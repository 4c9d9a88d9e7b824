#pragma once
// Which school a workstation operation serves and which release its server
// runs: on the school server from the saved identity confirmed by the
// central platform, elsewhere from the school key, the server's pinned
// identity on the school network or the certificate the central platform
// publishes for it.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvane {

struct KorvaneWorkstationSchool {
    std::string schoolId;
    std::string rspo;
    std::string schoolName;
    std::string serverId;
    std::string lanEndpoint;
    Json srvPort;  // as the central platform gave it, null: none
    // The server's certificate and fingerprint, for the program profiles.
    KorvaneSchoolIdentity identity;
    // The pinned identity answered: this computer reaches the school network.
    bool schoolNetwork = false;
    bool local = false;  // resolved on the school server itself
    Json manifest;       // the release the school's server runs
    bool upgradeAuthorized = false;
    Json versionUpgradeAuthorized;  // installed mode only, else null
};

// What the programs of the office set may do without the school network.
bool IsSetupHomeProgram(std::string_view id);

// Get-SetupAuthorizedSchool: inspection is the reply of "inspect" for the
// key; selected decides whether a computer away from the school network may
// go on with the certificate the central platform published.
KorvaneWorkstationSchool GetSetupAuthorizedSchool(KorvaneEngine& engine, const Json& inspection,
                                                  const KorvaneProgramList& selected);

struct KorvaneLocalSchoolInput {
    const SecretText* code = nullptr;  // may be empty
    Json auth;                         // the window's credentials, not kept
    std::filesystem::path state;       // the server's state folder
    std::filesystem::path root;        // the machine root
    bool administrator = false;
};
// Get-SetupLocalSchool: the school this server was installed for, confirmed
// by the central platform and by the server's own pinned identity.
KorvaneWorkstationSchool GetSetupLocalSchool(KorvaneEngine& engine, const KorvaneLocalSchoolInput& input);

// Get-SetupCurrentProgramsManifest: from 0.9.8 the current package set of
// the school's version, but only when it carries the very server build the
// school runs; before 0.9.8 the school's snapshot.
Json GetSetupCurrentProgramsManifest(KorvaneEngine& engine, const KorvaneWorkstationSchool& school);

// "inspect" for a school key and the credentials.
Json InspectSetupSchoolKey(KorvaneEngine& engine, std::string_view code, const Json& auth);

}  // namespace korvane
