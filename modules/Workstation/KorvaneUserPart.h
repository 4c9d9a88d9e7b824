#pragma once
// The per-user work of an elevated run: the user's KORVANE folder, profiles
// and shortcuts are written by a process running as that user, so the files
// stay the user's and no root process follows a link the user planted. Root
// resolves the school and downloads the packages into a folder the user can
// read but not change; the user's process plans against what it finds
// installed and puts the programs in place. The request goes on its standard
// input and carries no secret; its answer comes back on its standard output
// and is checked before root relies on any of it.
#include "common/Json.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "modules/KorvaneEngine.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "platform/Process.h"

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>

namespace korvane {

// The switch of the one executable that runs the user's part.
inline constexpr std::string_view kKorvaneUserPartSwitch = "--user-part";

// The child's side: reads one request from in, writes {ok: true, answer} or
// {ok: false, message} to out. Returns the process's exit code.
int RunSetupUserPart(KorvaneEngine& engine, std::istream& in, std::ostream& out);
// The same with this process's own engine on its standard streams.
int RunSetupUserPartProcess();

// Root acting for a user leaves the machine-wide programs' old labels in
// that user's own folders (Desktop, Start menu) to a process of the user's,
// started from the engine's installer.
void RemoveSetupOldLabelsAsUser(const KorvaneEngine& engine, const KorvaneProgramList& components);

// Root's side of one elevated run: the user's process is started for every
// request, and the packages for it wait in a folder of this run.
class KorvaneUserPart {
public:
    // Throws SetupError when the user or the folder cannot be had.
    KorvaneUserPart(const KorvaneEngine& engine, const KorvaneWorkstationSteps& steps);
    ~KorvaneUserPart();  // removes the run's folder
    KorvaneUserPart(const KorvaneUserPart&) = delete;
    KorvaneUserPart& operator=(const KorvaneUserPart&) = delete;

    // Where root downloads the packages the user's process installs.
    const std::filesystem::path& Packages() const { return packages_; }
    // After a download: readable by the user's process, changeable by root only.
    void Share(const std::filesystem::path& archive) const;

    // Get-SetupWorkstationPlan in the user's root.
    KorvaneWorkstationPlan Plan(const Json& manifest, const KorvaneProgramList& available,
                                      const KorvaneProgramList& selection) const;
    struct Installed {
        std::filesystem::path root;
        Json results;
        std::string summary;
    };
    Installed Install(KorvaneEngine& engine, const Json& manifest, const KorvaneRootPrograms& programs,
                      const Json& bootstrap, const KorvaneSchoolIdentity& identity) const;
    KorvaneSyncPlan PlanSync(const Json& manifest, const KorvaneProgramList& ids) const;
    KorvaneProgramList Sync(KorvaneEngine& engine, const Json& manifest, const KorvaneProgramList& install,
                            const std::map<std::string, std::filesystem::path>& archives, const Json& bootstrap,
                            const KorvaneSchoolIdentity& identity) const;

private:
    Json Ask(const Json& request) const;
    platform::UserAccount account_;
    std::filesystem::path program_;
    std::chrono::milliseconds limit_;
    std::filesystem::path packages_;
};

}  // namespace korvane
