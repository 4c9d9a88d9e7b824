#pragma once
// The connection profile of an installed desktop program: the school
// server's address and its pinned certificate, nothing else (never a session,
// a gateway key or a database setting), and one profile per school in the
// root's "schools" folder for programs that serve several schools.
#include "common/Json.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// KORVANE under Program Files: the root of programs common to every user.
std::filesystem::path GetSetupMachineRoot(const platform::KnownFolders& folders);

// ADM, TCR, Office, DIR, LIB, BRD, TMS and SAL.
bool IsSetupDesktopProgram(std::string_view id);

// A school server address that may stand in a profile: "https://" + host
// (name or IPv4) and an optional port, path "/" or none, no user, query,
// fragment, bracket, blank or control character.
bool IsSetupSchoolUrl(std::string_view url);

// The profile files of a program in its folder (for KorvaneTMS also
// "Korvane_TMS.ini").
std::vector<std::filesystem::path> GetSetupClientProfilePaths(const std::filesystem::path& root,
                                                              std::string_view app);

// The "[srv]" profile text (LF line ends). Throws SetupError when the
// address is not a school URL or the certificate does not match its
// fingerprint or has no RSA key.
std::string FormatSetupClientProfile(std::string_view lanEndpoint, std::string_view serverId,
                                     const KorvaneSchoolIdentity& identity);

// Set-SetupClient: bootstrap needs server_id and lan_endpoint (optionally
// srv_port and school_name); identity needs certificate (Base64 DER) and
// fingerprint. A profile of another school is kept for the programs that
// serve several schools and stops the others.
void SetSetupClient(KorvaneEngine& engine, const std::filesystem::path& root, std::string_view app,
                    const Json& bootstrap, const KorvaneSchoolIdentity& identity);

}  // namespace korvane
