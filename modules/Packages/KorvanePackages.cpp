#include "modules/Packages/KorvanePackages.h"

namespace korvane {

std::string GetKorvaneProgramName(std::string_view id) {
    struct Row { std::string_view id, name; };
    static constexpr Row kNames[] = {
        {"KorvaneOffice", "KORVANE ADM"}, {"KorvaneADM", "KORVANE TCR (starsza wersja)"},
        {"KorvaneTCR", "KORVANE TCR"},     {"KorvaneDIR", "KORVANE DIR"},
        {"KorvaneLIB", "KORVANE LIB"},     {"KorvaneBRD", "KORVANE BRD"},
        {"KorvaneTMS", "KORVANE TMS"},     {"KorvaneSAL", "KORVANE SAL"},
        {"KorvaneSRV", "KORVANE SRV"},     {"KorvaneONX", "KORVANE ONX"},
        {"KorvaneSETUP", "KORVANE SETUP"},
    };
    for (const auto& row : kNames) {
        if (row.id == id) return std::string(row.name);
    }
    return std::string(id);
}

}  // namespace korvane
