#pragma once
// The rules of a school upgrade that need no machine: who may resume it,
// whether a release is newer, whether a channel pointer and its snapshot
// belong together, which programs move with the server, how a corrected
// current set changes a started upgrade, and the disk-space sentence.
#include "common/Json.h"
#include "common/SecretText.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// Get-SetupUpgradeBinding: "installed:" + installation id for the local
// administrator, else the hex SHA-256 of the normalised key + "|" + the
// trimmed teacher login.
std::string GetSetupUpgradeBinding(const SecretText& code, const Json& auth, bool administrator,
                                   const std::string& installationId);

// Test-SetupNewerSchool: a higher version is newer. The same version is
// newer only when the SRV hash differs, the target's SRV build is at least
// the installed one and the hash is not the correction the installed server
// holds back (heldBack, empty: none): a restored school is not upgraded
// again behind its owner's back, and a withdrawn build never moves a school
// down to older SQL.
bool TestSetupNewerSchool(const Json& source, const Json& target, const std::string& heldBack = {});

// Assert-SetupReleaseCompanions: the channel pointer and the snapshot of its
// SRV build name the same version and packages with the same hashes; the
// installer may be a later build of the pointer.
void AssertSetupReleaseCompanions(const Json& target, const Json& pinned);

// Get-SetupUpgradeComponents: KorvaneSRV, then every desktop program with a
// receipt in root, KorvaneADM becoming KorvaneTCR when the target has an
// office catalogue. A program the target lacks is left as it is for a
// "teaching" target and stops the upgrade otherwise.
std::vector<std::string> GetSetupUpgradeComponents(const std::filesystem::path& root, const Json& target);

// Refresh-SetupUpgradeTarget on a journal ({phase, target, components}):
// the current set becomes the target; the phase goes back where the change
// requires. Throws with the refusal when the set cannot continue this upgrade.
Json RefreshSetupUpgradeTarget(const Json& journal, const Json& current);

// Test-SetupUpgradeAbandonable: whether a started upgrade may still be given
// up for the server it replaces. Only while nothing of the target reached
// the school: phase "prepare", or "backup" with the schema upgrade recorded
// as not started (older journals cannot say, so they never qualify), and
// the installed server still the source's own build (installedSrv: its
// receipt, null when none).
bool TestSetupUpgradeAbandonable(const Json& journal, const Json& installedSrv);

// The SRV hash of a manifest ("" when none).
std::string KorvaneSrvSha256(const Json& manifest);

// "Dysk {root}: potrzeba x,xx GiB, dostepne y,yy GiB, brakuje z,zz GiB. " + purpose,
// numbers with two decimals in the Polish format.
std::string SetupDiskSpaceText(const std::string& drive, std::uint64_t required, std::uint64_t available,
                               const std::string& purpose);

}  // namespace korvane
