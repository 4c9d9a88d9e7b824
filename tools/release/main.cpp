// korvane-release: builds releases into a download area.
//
//   korvane-release --downloads DIR --programs DIR --srv KorvaneSRV.exe [--setup KorvaneSETUP.exe]
//                   [--backup KorvaneBackup.exe]
//                   --release version=0.9.8,channel=stable,shape=full,build=12 [--release ...]
//                   [--pointer stable=0.9.8] [--summary FILE]
//                   [--sign-key release.key [--sign-key new.key]] [--sign-days 30] [--sign-now UNIX]
//
// Shapes: legacy (before 0.9.5), sal, office (0.9.5-0.9.7), full, teaching
// (0.9.8 and later; office=1 adds KorvaneOffice to a teaching set). A corrected
// build of a version already built: correct=KorvaneTCR+KorvaneSRV,build=13.
// With --sign-key, every manifest of the area is signed last (a file +
// ".sig" beside it), valid for --sign-days from --sign-now (default: now);
// several keys while one replaces another.
#include "common/Errors.h"
#include "platform/Files.h"
#include "tools/release/ReleaseBuilder.h"
#include "tools/release/ReleaseSigner.h"
#include "tools/shared/ToolMain.h"

#include <iostream>

namespace {

using namespace korvane;
using namespace korvane::release;

int Run(int argc, char** argv) {
    ReleaseInputs inputs;
    std::filesystem::path downloads;
    std::filesystem::path summaryFile;
    std::vector<ReleaseSpec> releases;
    std::vector<std::pair<std::string, std::string>> pointers;
    SigningOptions signing;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) throw SetupError("Brak wartości dla " + name);
        const std::string value = argv[++i];
        if (name == "--downloads") downloads = value;
        else if (name == "--programs") inputs.programs = value;
        else if (name == "--srv") inputs.srv = value;
        else if (name == "--setup") inputs.setup = value;
        else if (name == "--backup") inputs.backup = value;
        else if (name == "--objcopy") inputs.objcopy = value;
        else if (name == "--release") releases.push_back(ParseReleaseSpec(value));
        else if (name == "--summary") summaryFile = value;
        else if (name == "--sign-key") signing.keys.push_back(value);
        else if (name == "--sign-days") signing.validity = std::chrono::hours(24) * std::stoll(value);
        else if (name == "--sign-now") signing.now = std::stoll(value);
        else if (name == "--pointer") {
            const auto equals = value.find('=');
            if (equals == std::string::npos) throw SetupError("--pointer wymaga kanał=wersja");
            pointers.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            throw SetupError("Nieznany argument: " + name);
        }
    }
    if (downloads.empty() || (!releases.empty() && (inputs.programs.empty() || inputs.srv.empty()))) {
        throw SetupError("Wymagane: --downloads, a do budowy wydań także --programs i --srv.");
    }
    std::filesystem::create_directories(downloads);
    Json summary = Json::array();
    for (const auto& spec : releases) {
        const auto manifest = BuildRelease(spec, inputs, downloads);
        const Json line{{"version", spec.version},
                        {"channel", spec.channel},
                        {"srv_sha256", manifest["components"]["KorvaneSRV"]["sha256"]},
                        {"contract", spec.contract},
                        {"contract_sha256", ContractSha256(spec.contract)}};
        summary.push_back(line);
        std::cout << WriteJson(line) << std::endl;
    }
    for (const auto& [channel, version] : pointers) PublishPointer(downloads, channel, version);
    if (!signing.keys.empty()) SignReleaseManifests(downloads, signing);
    if (!summaryFile.empty()) platform::WriteFileAtomic(summaryFile, WriteJson(summary) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return korvane::tools::ToolMain("korvane-release", [&] { return Run(argc, argv); });
}
