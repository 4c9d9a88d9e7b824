// korvane-sal-stick: prepares a SAL installation stick from a release in a
// download area, as the administration program does.
//
//   korvane-sal-stick --downloads DIR --version 0.9.8 --server-id 41
//                     --url https://10.0.0.5:8443 --fingerprint HEX
//                     [--public-key HEX] [--school-name NAME] [--installer KorvaneSETUP.exe]
//                     --stick DIR
#include "common/Errors.h"
#include "tools/release/SalStick.h"

#include <iostream>

// Reads flags as name-value pairs, checks the required ones and prepares the stick. Any
// std::exception is printed to stderr and turns into exit code 1.
int main(int argc, char** argv) {
    using namespace korvane;
    try {
        release::SalStickSpec spec;
        std::filesystem::path downloads, installer, stick;
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            // Every flag takes the next argument as its value, so a flag standing last on the line
            // is an error rather than being ignored.
            if (i + 1 >= argc) throw SetupError("Brak wartości dla " + name);
            const std::string value = argv[++i];
            if (name == "--downloads") downloads = value;
            else if (name == "--version") spec.version = value;
            else if (name == "--server-id") spec.serverId = value;
            else if (name == "--url") spec.url = value;
            else if (name == "--fingerprint") spec.fingerprint = value;
            else if (name == "--school-name") spec.schoolName = value;
            else if (name == "--public-key") spec.publicKey = value;
            else if (name == "--installer") installer = value;
            else if (name == "--stick") stick = value;
            else throw SetupError("Nieznany argument: " + name);
        }
        // The public key, school name and installer are optional; an empty installer path is
        // passed on unchanged.
        if (downloads.empty() || stick.empty() || spec.version.empty() || spec.serverId.empty() || spec.url.empty() ||
            spec.fingerprint.empty()) {
            throw SetupError("Wymagane: --downloads, --version, --server-id, --url, --fingerprint i --stick.");
        }
        release::PrepareSalStick(downloads, spec, installer, stick);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
