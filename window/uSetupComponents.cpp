/*
 * Maps program ids to display names, picture codes and workstation flags through a fixed table,
 * and decides which programs the setup window offers for a school's release. FillProgramList
 * builds captions from the release's profile, school-office flag and version. It turns them back
 * into ids with ProgramIdFromDisplay and enables each item through IsOfferedProgram against the
 * component names. SameComponentSet compares a comma-separated selection with an installed list.
 * StageDescription turns a worker stage name into a sentence through an ordered rule table. Every
 * lookup is a linear, case-sensitive scan.
 */
#include "window/uSetupComponents.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace korvane {

namespace {

struct ProgramEntry {
    std::string_view id;
    std::string_view displayName;
    std::string_view pictureCode;
    // Only entries marked true can pass IsOfferedProgram. The SRV, ONX and SETUP entries never
    // can.
    bool workstation;
};

// Display names must stay distinct, because ProgramIdFromDisplay maps them back to ids. A display
// name does not follow from its id: KorvaneOffice shows as "KORVANE ADM", and two ids share the
// picture code "TCR".
constexpr std::array<ProgramEntry, 11> kPrograms{{
    {"KorvaneOffice", "KORVANE ADM", "ADM", true},
    {"KorvaneADM", "KORVANE TCR (starsza wersja)", "TCR", true},
    {"KorvaneTCR", "KORVANE TCR", "TCR", true},
    {"KorvaneDIR", "KORVANE DIR", "DIR", true},
    {"KorvaneLIB", "KORVANE LIB", "LIB", true},
    {"KorvaneBRD", "KORVANE BRD", "BRD", true},
    {"KorvaneTMS", "KORVANE TMS", "TMS", true},
    {"KorvaneSAL", "KORVANE SAL", "SAL", true},
    {"KorvaneSRV", "KORVANE SRV", "SRV", false},
    {"KorvaneONX", "KORVANE ONX", "ONX", false},
    {"KorvaneSETUP", "KORVANE SETUP", "SETUP", false},
}};

// Gives null for an unknown id. Each public lookup then falls back: the id itself, an empty code,
// or not a workstation.
const ProgramEntry* FindProgram(std::string_view id) {
    for (const auto& entry : kPrograms) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

bool Contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The whole text must be decimal digits with an optional leading minus: "9a", " 9", "" and
// out-of-range values all give nullopt, while "-1" gives -1.
std::optional<int> ParseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Empty pieces are kept: "a,,b" gives {"a","","b"} and "" gives {""}. The views point into `text`,
// so they must not outlive it.
std::vector<std::string_view> SplitComma(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

// The first matching rule wins; names are compared case-sensitively.
struct StageRule {
    enum Kind { Exact, Prefix, Contains } kind;
    std::string_view pattern;
    std::string_view description;
    bool appendProgram;  // prefix rules: description + display name of the rest
};

// The order decides: exact "verify-database-payload" and "verify-server-contract" come before the
// "verify-" prefix, and the exact "acceptance-…" and "upgrade-acceptance" entries come before the
// Contains rule for "acceptance". For example, "download-KorvaneSRV" gives "Pobieranie KORVANE
// SRV", while "cleanup-x" drops its suffix.
constexpr StageRule kStageRules[] = {
    {StageRule::Prefix, "update-", "Sprawdzanie i aktualizacja ", true},
    {StageRule::Exact, "restore-check-point", "Sprawdzanie plików punktu powrotu", false},
    {StageRule::Exact, "restore-check-updater", "Sprawdzanie ochrony przed ponowną instalacją wycofanej poprawki", false},
    {StageRule::Exact, "restore-check-compatibility", "Sprawdzanie zgodności programów z aktualną bazą", false},
    {StageRule::Exact, "restore-backup-current", "Zabezpieczanie aktualnej bazy przed odtworzeniem", false},
    {StageRule::Exact, "restore-check-current-backup", "Sprawdzanie zabezpieczenia aktualnych danych", false},
    {StageRule::Exact, "restore-database", "Odtwarzanie bazy i jej konfiguracji", false},
    {StageRule::Prefix, "restore-program-", "Przywracanie ", true},
    {StageRule::Exact, "restore-check-server", "Sprawdzanie serwera z punktu powrotu", false},
    {StageRule::Exact, "restore-stop-server", "Zatrzymywanie serwera na czas przywracania", false},
    {StageRule::Exact, "restore-publish-release", "Potwierdzanie przywróconej wersji szkoły", false},
    {StageRule::Exact, "close-programs", "Zamykanie programów przed instalacją", false},
    {StageRule::Exact, "upgrade-stop-server", "Zatrzymywanie serwera na czas aktualizacji", false},
    {StageRule::Exact, "upgrade-backup", "Tworzenie pełnej kopii bazy i konfiguracji", false},
    {StageRule::Exact, "upgrade-check-backup", "Sprawdzanie kopii zapasowej", false},
    {StageRule::Exact, "upgrade-backup-folder", "Przekazywanie kopii do folderu kopii szkoły", false},
    {StageRule::Exact, "upgrade-return-point", "Zapisywanie sprawdzonego punktu powrotu", false},
    {StageRule::Exact, "database-schema-upgrade", "Aktualizowanie istniejącej bazy szkolnej", false},
    {StageRule::Exact, "database-schema-verify", "Sprawdzanie struktury szkolnej bazy", false},
    {StageRule::Exact, "database-access", "Sprawdzanie dostępu do szkolnej bazy", false},
    {StageRule::Exact, "upgrade-acceptance", "Sprawdzanie działania po aktualizacji", false},
    {StageRule::Exact, "upgrade-abandon", "Sprawdzanie, czy rozpoczętą aktualizację można porzucić", false},
    {StageRule::Exact, "upgrade-abandon-acceptance", "Uruchamianie i sprawdzanie dotychczasowego serwera", false},
    {StageRule::Exact, "upgrade-publish-release", "Potwierdzanie nowej wersji szkoły", false},
    {StageRule::Prefix, "download-", "Pobieranie ", true},
    {StageRule::Exact, "verify-database-payload", "Sprawdzanie plików bazy danych", false},
    {StageRule::Exact, "verify-server-contract", "Sprawdzanie zgodności serwera z bazą", false},
    {StageRule::Prefix, "verify-", "Sprawdzanie ", true},
    {StageRule::Prefix, "runtime-", "Instalowanie ", true},
    {StageRule::Prefix, "client-", "Konfigurowanie ", true},
    {StageRule::Exact, "shortcuts", "Tworzenie skrótów do programów", false},
    {StageRule::Exact, "installation", "Instalacja KORVANE", false},
    {StageRule::Exact, "manifest", "Sprawdzanie wydania KORVANE", false},
    {StageRule::Exact, "vps-compatibility", "Sprawdzanie zgodności z centralą KORVANE", false},
    {StageRule::Exact, "school-key", "Sprawdzanie dostępu do szkoły", false},
    {StageRule::Exact, "school-authorization", "Sprawdzanie dostępu do szkoły", false},
    {StageRule::Exact, "service-ownership", "Sprawdzanie istniejących usług", false},
    {StageRule::Exact, "network-conflicts", "Sprawdzanie ustawień sieci", false},
    {StageRule::Exact, "vps-capabilities", "Sprawdzanie serwera centralnego", false},
    {StageRule::Exact, "disk-space", "Sprawdzanie wolnego miejsca", false},
    {StageRule::Exact, "wireguard-tools", "Przygotowanie WireGuard", false},
    {StageRule::Exact, "vps-redeem", "Rejestrowanie instalacji szkoły", false},
    {StageRule::Exact, "wireguard-service", "Uruchamianie połączenia WireGuard", false},
    {StageRule::Exact, "tunnel-http-before-database", "Sprawdzanie odpowiedzi serwera przez tunel", false},
    {StageRule::Exact, "database", "Przygotowanie bazy szkolnej", false},
    {StageRule::Exact, "stop-owned-srv", "Zatrzymywanie serwera przed zmianą bazy", false},
    {StageRule::Exact, "install-programs-then-database", "Instalowanie programów i bazy szkolnej", false},
    {StageRule::Exact, "network-and-clients-before-database", "Przygotowanie sieci i programów", false},
    {StageRule::Exact, "start-srv-and-verify-both-directions", "Uruchamianie i sprawdzanie serwera szkoły", false},
    {StageRule::Exact, "school-lan-address", "Sprawdzanie aktualnego adresu serwera szkoły", false},
    {StageRule::Exact, "acceptance-local-srv", "Sprawdzanie lokalnego SRV i bazy", false},
    {StageRule::Exact, "acceptance-tunnel", "Sprawdzanie tunelu szkoły", false},
    {StageRule::Exact, "acceptance-lan-https", "Sprawdzanie HTTPS i tożsamości serwera szkoły", false},
    {StageRule::Exact, "acceptance-vps", "Sprawdzanie połączenia centrali ze szkołą", false},
    {StageRule::Contains, "acceptance", "Końcowe sprawdzanie instalacji", false},
    {StageRule::Prefix, "cleanup-", "Porządkowanie plików roboczych", false},
};

}  // namespace

// An unknown id comes back unchanged.
std::string ProgramDisplayName(std::string_view id) {
    const auto* entry = FindProgram(id);
    return std::string(entry ? entry->displayName : id);
}

// Text that matches no display name comes back unchanged, so an id passes through as itself.
// FillProgramList relies on this for the captions "KorvaneSRV", "KorvaneBRD", "KorvaneTMS" and
// "KorvaneSAL".
std::string ProgramIdFromDisplay(std::string_view text) {
    for (const auto& entry : kPrograms) {
        if (entry.displayName == text) return std::string(entry.id);
    }
    return std::string(text);
}

std::string_view ProgramPictureCode(std::string_view id) {
    const auto* entry = FindProgram(id);
    return entry ? entry->pictureCode : std::string_view{};
}

bool IsWorkstationProgram(std::string_view id) {
    const auto* entry = FindProgram(id);
    return entry != nullptr && entry->workstation;
}

bool IsRelease098OrLater(std::string_view version) {
    std::array<std::optional<int>, 3> numbers;
    std::size_t start = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto dot = version.find('.', start);
        const bool last = i + 1 == numbers.size();
        // The first two parts must end at a dot and the third must not contain one, which rejects
        // both too few and too many parts.
        if (last != (dot == std::string_view::npos)) return false;
        numbers[i] = ParseDecimal(version.substr(start, last ? std::string_view::npos : dot - start));
        if (!numbers[i]) return false;
        start = dot + 1;
    }
    const int a = *numbers[0], b = *numbers[1], c = *numbers[2];
    return a > 0 || (a == 0 && (b > 9 || (b == 9 && c > 7)));
}

bool IsOfferedProgram(std::string_view id, const std::optional<std::vector<std::string>>& components,
                      bool schoolOffice, bool release098) {
    // A component list that was not given offers nothing, and programs not marked as workstation
    // programs are never offered.
    if (!components || !IsWorkstationProgram(id)) return false;
    // KorvaneTCR and KorvaneOffice need a school-office release, and KorvaneADM is offered only
    // without one.
    if ((id == "KorvaneTCR" || id == "KorvaneOffice") && !schoolOffice) return false;
    if (id == "KorvaneADM" && schoolOffice) return false;
    std::string_view package = id;
    // Before release 0.9.8, a program also counts as offered through a substitute component name:
    // KorvaneTCR when KorvaneADM is listed, and KorvaneOffice when KorvaneSRV is listed.
    if (!release098) {
        if (id == "KorvaneTCR") package = "KorvaneADM";
        if (id == "KorvaneOffice") package = "KorvaneSRV";
    }
    return Contains(*components, id) || Contains(*components, package);
}

bool TProgramList::Contains(std::string_view id) const {
    return std::any_of(items.begin(), items.end(), [&](const TProgramListItem& item) { return item.id == id; });
}

TProgramList FillProgramList(const TReleaseInfo& release, const TNameList& components) {
    // All three flags are false when the release was not given, which gives the three-item list
    // SRV, older TCR and BRD, and offers none of TMS or SAL.
    const bool schoolOffice = release.given && release.schoolOffice;
    const bool teaching = release.given && release.profile == "teaching";
    const bool release098 = release.given && IsRelease098OrLater(release.version);

    // Captions mix raw ids and display names. For a school-office, non-teaching release from 0.9.8
    // on, the list is SRV, TCR, ADM, DIR, LIB, BRD, TMS and SAL, eight items. KorvaneSRV is always
    // listed, though never enabled.
    std::vector<std::string> captions{"KorvaneSRV"};
    if (schoolOffice) {
        captions.push_back(ProgramDisplayName("KorvaneTCR"));
        if (!teaching) {
            captions.push_back(ProgramDisplayName("KorvaneOffice"));
            if (release098) {
                captions.push_back(ProgramDisplayName("KorvaneDIR"));
                captions.push_back(ProgramDisplayName("KorvaneLIB"));
            }
        }
    } else {
        captions.push_back(ProgramDisplayName("KorvaneADM"));
    }
    captions.emplace_back("KorvaneBRD");
    if (!teaching) {
        captions.emplace_back("KorvaneTMS");
        captions.emplace_back("KorvaneSAL");
    }

    // `ids` is empty when the list was not given, which disables every item and ONX. A given empty
    // array has the same effect.
    const auto ids = components.given ? std::optional(components.names) : std::nullopt;
    TProgramList list;
    for (auto& caption : captions) {
        TProgramListItem item;
        item.id = ProgramIdFromDisplay(caption);
        item.pictureCode = std::string(ProgramPictureCode(item.id));
        item.enabled = IsOfferedProgram(item.id, ids, schoolOffice, release098);
        item.caption = std::move(caption);
        list.items.push_back(std::move(item));
    }
    list.onyxAllowed = ids && Contains(*ids, "KorvaneONX");
    return list;
}

// Falls back to KorvaneADM whenever KorvaneTCR is absent, even if KorvaneADM is not listed either.
std::string TeacherProgram(const TProgramList& list) {
    return list.Contains("KorvaneTCR") ? "KorvaneTCR" : "KorvaneADM";
}

// True only when the installed names equal the selection as a set, except that the teacher program
// may be installed unselected when KorvaneBRD is selected. With selection "KorvaneBRD", teacher
// "KorvaneTCR" and installed ["KorvaneBRD","KorvaneTCR"], the result is true; installed
// ["KorvaneTCR"] alone gives false.
bool SameComponentSet(std::string_view selected, const TNameList& installed, std::string_view teacher) {
    if (!installed.given || !installed.allTexts || selected.empty()) return false;
    const auto chosen = SplitComma(selected);
    const bool whiteboardChosen = std::find(chosen.begin(), chosen.end(), "KorvaneBRD") != chosen.end();

    std::vector<std::string_view> seen;
    for (const std::string& id : installed.names) {
        // Empty names and names containing a comma could never equal a split piece, and a
        // duplicate name means a list that is not a set. Each of these ends the comparison with
        // false.
        if (id.empty() || id.find(',') != std::string::npos) return false;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
        seen.push_back(id);
        const bool wasChosen = std::find(chosen.begin(), chosen.end(), id) != chosen.end();
        if (!wasChosen && !(whiteboardChosen && id == teacher)) return false;
    }
    // Every selected piece must have been installed. An empty piece, as in "a,,b", never matches,
    // because empty names were rejected above.
    return std::all_of(chosen.begin(), chosen.end(), [&](std::string_view id) {
        return std::find(seen.begin(), seen.end(), id) != seen.end();
    });
}

// The first matching rule wins. An unmatched stage is returned as its own description.
std::string StageDescription(std::string_view stage) {
    for (const auto& rule : kStageRules) {
        bool match = false;
        switch (rule.kind) {
            case StageRule::Exact: match = stage == rule.pattern; break;
            case StageRule::Prefix: match = stage.starts_with(rule.pattern); break;
            case StageRule::Contains: match = stage.find(rule.pattern) != std::string_view::npos; break;
        }
        if (!match) continue;
        std::string description(rule.description);
        // The rest of the stage name after the prefix goes through ProgramDisplayName, so an
        // unknown rest is appended as it stands.
        if (rule.appendProgram) description += ProgramDisplayName(stage.substr(rule.pattern.size()));
        return description;
    }
    return std::string(stage);
}

}  // namespace korvane
