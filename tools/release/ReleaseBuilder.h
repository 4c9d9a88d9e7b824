#pragma once
// Builds releases into a download area: packages, the per-version current
// set releases/{version}/release.json, the snapshot of each server build in
// by-server/, and the channel pointers.
#include "common/Json.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::release {

// The release shapes the installer distinguishes.
enum class Shape {
    Legacy,    // before 0.9.5: SRV ADM BRD TMS ONX SETUP, no builds
    Sal,       // 0.9.5-0.9.7 without school_office: + SAL
    Office,    // 0.9.5-0.9.7 with school_office: + TCR Office
    Full,      // 0.9.8 and later, profile "full": + TCR Office DIR LIB
    Teaching,  // 0.9.8 and later, profile "teaching": SRV BRD ONX SETUP TCR (+ Office)
};

struct ReleaseSpec {
    std::string version;
    std::string channel = "stable";
    Shape shape = Shape::Full;
    int build = 1;
    bool teachingOffice = false;
    // A corrected build of an already built version: only these packages are
    // rebuilt with `build`; the others keep their published entries.
    std::vector<std::string> correct;
    std::string contract = "vps-demo.1";
    int schema = 1;  // the school schema revision of the server package
};

struct ReleaseInputs {
    std::filesystem::path programs;  // folder with the stand-in KorvaneADM.exe ... KorvaneSAL.exe
    std::filesystem::path srv;       // the reference KorvaneSRV.exe
    std::filesystem::path setup;     // KorvaneSETUP.exe; empty: a stand-in carries its version
    std::filesystem::path backup;    // the server's backup worker; empty: one that refuses every action
    std::filesystem::path objcopy = "/usr/bin/objcopy";
};

// Parses "version=0.9.8,channel=stable,shape=full,build=12,office=1,correct=A+B,contract=x,schema=2".
ReleaseSpec ParseReleaseSpec(std::string_view text);

// SHA-256 of the contract name: the requirement hash both the release and the
// reference platform use for a named contract.
std::string ContractSha256(std::string_view contract);

// Builds one release and returns its current set. Throws SetupError.
Json BuildRelease(const ReleaseSpec& spec, const ReleaseInputs& inputs, const std::filesystem::path& downloads);
// channel.json := the current set of the version, which must be of that channel.
void PublishPointer(const std::filesystem::path& downloads, const std::string& channel, const std::string& version);

}  // namespace korvane::release
