#include "modules/Profiles/KorvaneShortcuts.h"

#include "common/Errors.h"

namespace korvane {

std::string GetSetupShortcutLabel(std::string_view app) {
    if (app == "KorvaneOffice") return "KORVANE ADM";
    if (app == "KorvaneADM" || app == "KorvaneTCR") return "KORVANE TCR";
    if (app == "KorvaneDIR") return "KORVANE DIR";
    if (app == "KorvaneLIB") return "KORVANE LIB";
    if (app == "KorvaneBRD") return "KORVANE BRD";
    if (app == "KorvaneTMS") return "KORVANE TMS";
    if (app == "KorvaneSAL") return "KORVANE SAL";
    throw SetupError("Nieznany program skrotu: " + std::string(app));
}

void SetSetupShortcuts(KorvaneEngine& /*engine*/, const std::filesystem::path& /*root*/,
                       const std::vector<std::string>& /*components*/) {
    throw SetupError("Skroty programow nie sa jeszcze zbudowane w tej kompilacji instalatora. Nie utworzono skrotow.");
}

}  // namespace korvane
