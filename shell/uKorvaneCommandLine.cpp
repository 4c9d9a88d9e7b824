/*
 * Parses and checks the arguments of the window-less installation mode, then derives what a run
 * needs from the resulting CommandLineRequest: the components text, the release channel, the
 * credential mode and questions, the restore choice, the exit code and the advice printed with it.
 * ParseCommandLine comes first and refuses an option that does not fit the chosen operation before
 * anything starts. CommandLineStageLines keeps, across progress snapshots, the status already
 * printed for each stage, so that each change of a stage's status is printed once. The usage text
 * describes the same switches and exit codes by hand.
 */
#include "shell/uKorvaneCommandLine.h"

#include "backend/uSetupOperations.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Bootstrap/KorvaneSignedMessages.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"

#include <algorithm>

namespace korvane {
namespace {

// Options ending in "=" are matched by prefix and carry their value after it; the others must
// match the whole argument.
constexpr std::string_view kChannelOption = "--channel=";
constexpr std::string_view kReplaceOption = "--replace-server=";
constexpr std::string_view kCloseOption = "--close-programs";
constexpr std::string_view kKeepOption = "--keep-return-point=";
constexpr std::string_view kAbandonOption = "--abandon-upgrade";
constexpr std::string_view kDatabaseOption = "--with-database";
constexpr std::string_view kDataLossOption = "--confirm-data-loss";

// Each refusal of input carries the state "not_started", because it is returned before anything
// has run.
Failure BadInput(std::string message) { return Failure{std::move(message), "not_started", {}}; }

// Splits at every comma and keeps empty pieces, so the caller can refuse them: "A,,B" gives "A",
// "", "B"; "A," gives "A", ""; an empty text gives one empty piece.
std::vector<std::string> SplitAtCommas(std::string_view text) {
    std::vector<std::string> parts;
    for (;;) {
        const auto comma = text.find(',');
        parts.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

// 1 to the largest 64-bit id, digits only.
bool ParseServerId(std::string_view text, std::int64_t& id) {
    // The pattern allows up to 19 digits with no leading zero, but some 19-digit values, such as
    // 9999999999999999999, are above the int64 maximum; for those stoll throws out_of_range and
    // the id is refused instead of wrapping.
    static const Regex kId("^[1-9][0-9]{0,18}$");
    if (!kId.Matches(text)) return false;
    try {
        id = std::stoll(std::string(text));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

constexpr CredentialQuestion kKeyQuestion{"code", "Klucz szkoły", "Nie podano klucza szkoły.", 128, true};
constexpr CredentialQuestion kEmailQuestion{"email", "E-mail administratora", "Nie podano adresu e-mail administratora.",
                                            320, true};
constexpr CredentialQuestion kPinQuestion{"pin", "PIN instalatora", "Nie podano PIN-u instalatora.", 128, false};
constexpr CredentialQuestion kLoginQuestion{"login", "Login nauczyciela", "Nie podano loginu nauczyciela.", 320, true};
constexpr CredentialQuestion kPasswordQuestion{"password", "Hasło nauczyciela", "Nie podano hasła nauczyciela.", 128,
                                               false};
// The school account that approves an upgrade of the whole school.
constexpr CredentialQuestion kSchoolRspoQuestion{"school_upgrade.rspo", "RSPO szkoły", "Nie podano numeru RSPO szkoły.",
                                                 20, true};
constexpr CredentialQuestion kSchoolPasswordQuestion{"school_upgrade.password", "Hasło szkoły",
                                                     "Nie podano hasła szkoły.", 128, false};

}  // namespace

bool IsHelpSwitch(std::string_view arg) { return arg == "--help" || arg == "-h"; }

bool IsCommandLineSwitch(std::string_view first) {
    return first == kInstallServerSwitch || first == kInstallProgramsSwitch || first == kSyncProgramsSwitch ||
           first == kUpgradeSchoolSwitch || first == kRestoreSwitch;
}

// A school server gives an empty text, and sync, upgrade and restore each give their fixed
// operation name whatever programs were listed. Only a workstation joins its programs with commas,
// for example {"KorvaneTCR","KorvaneBRD"} gives "KorvaneTCR,KorvaneBRD".
std::string CommandLineRequest::Components() const {
    switch (operation) {
        case CommandLineOperation::SchoolServer: return {};
        case CommandLineOperation::SyncPrograms: return std::string(op::SyncPrograms);
        case CommandLineOperation::UpgradeSchool: return std::string(op::Upgrade);
        case CommandLineOperation::Restore: return std::string(op::Restore);
        case CommandLineOperation::Workstation: break;
    }
    std::string list;
    for (const auto& program : programs) list += (list.empty() ? "" : ",") + program;
    return list;
}

Outcome<CommandLineRequest> ParseCommandLine(const std::vector<std::string>& args) {
    CommandLineRequest request;
    // Help as the only argument is answered before the switch check. After a switch, --help is
    // only recorded in the loop below, so the per-option checks still run.
    if (args.size() == 1 && IsHelpSwitch(args[0])) {
        request.help = true;
        return request;
    }
    if (args.empty() || !IsCommandLineSwitch(args[0])) return BadInput("Nieznane polecenie instalatora.");
    // --install-server sets nothing here; it keeps the operation the request starts with.
    if (args[0] == kInstallProgramsSwitch) request.operation = CommandLineOperation::Workstation;
    if (args[0] == kSyncProgramsSwitch) request.operation = CommandLineOperation::SyncPrograms;
    if (args[0] == kUpgradeSchoolSwitch) request.operation = CommandLineOperation::UpgradeSchool;
    if (args[0] == kRestoreSwitch) request.operation = CommandLineOperation::Restore;
    const bool upgrade = request.operation == CommandLineOperation::UpgradeSchool;
    const bool restore = request.operation == CommandLineOperation::Restore;
    const bool server = request.operation == CommandLineOperation::SchoolServer;
    const bool sync = request.operation == CommandLineOperation::SyncPrograms;

    // Arguments are checked in order, and the first bad one ends parsing. A repeated option simply
    // sets its field again (the last --channel wins), while a program named twice is refused.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (IsHelpSwitch(arg)) {
            request.help = true;
        } else if (arg == kCloseOption) {
            if (sync) {
                return BadInput("Opcja --close-programs nie dotyczy synchronizacji: uruchomione programy "
                                "zostają zaktualizowane przy następnej synchronizacji.");
            }
            request.closePrograms = true;
        } else if (arg == kDatabaseOption || arg == kDataLossOption) {
            if (!restore) return BadInput("Opcja " + std::string(arg) + " dotyczy tylko przywracania.");
            (arg == kDatabaseOption ? request.withDatabase : request.confirmDataLoss) = true;
        } else if (arg == kAbandonOption) {
            if (!upgrade) return BadInput("Opcja --abandon-upgrade dotyczy tylko aktualizacji szkoły.");
            request.abandonUpgrade = true;
        } else if (arg.starts_with(kKeepOption)) {
            if (!upgrade) return BadInput("Opcja --keep-return-point dotyczy tylko aktualizacji szkoły.");
            const std::string_view answer = arg.substr(kKeepOption.size());
            // Only the exact words yes and no are accepted, so "--keep-return-point=" with nothing
            // after it is refused too.
            if (answer != "yes" && answer != "no") {
                return BadInput("Opcja --keep-return-point przyjmuje yes albo no.");
            }
            request.keepReturnPoint = answer == "yes";
        } else if (arg.starts_with(kChannelOption)) {
            // These operations take the channel fixed by CommandLineChannel, so a given --channel
            // would be silently ignored and is refused instead.
            if (upgrade || restore) {
                return BadInput("Aktualizacja i przywracanie zawsze używają kanału szkoły; opcja --channel ich nie dotyczy.");
            }
            if (sync) return BadInput("Synchronizacja programów zawsze używa wydania szkoły; opcja --channel jej nie dotyczy.");
            const std::string_view channel = arg.substr(kChannelOption.size());
            if (!IsReleaseChannel(channel)) return BadInput(std::string(kUnknownChannel));
            request.channel = std::string(channel);
        } else if (arg.starts_with(kReplaceOption)) {
            if (!server) return BadInput("Opcja --replace-server dotyczy tylko instalacji serwera szkoły.");
            const std::string_view id = arg.substr(kReplaceOption.size());
            if (!ParseServerId(id, request.replaceServer)) {
                return BadInput("Nieprawidłowy identyfikator serwera do odtworzenia: " + std::string(id) + ".");
            }
        } else if (arg.starts_with("-")) {
            return BadInput("Nieznana opcja: " + std::string(arg) + ".");
        } else if (request.operation == CommandLineOperation::Workstation || restore) {
            for (auto& name : SplitAtCommas(arg)) {
                if (name.empty()) return BadInput("Pusta nazwa programu na liście: " + std::string(arg) + ".");
                if (restore && !IsKorvaneWindowsProgram(name)) {
                    return BadInput("Nieznany program do przywrócenia: " + name + ".");
                }
                if (!restore && !IsSetupDesktopProgram(name)) {
                    return BadInput("Nieznany program stanowiska: " + name +
                                    ". Wybierz spośród: KorvaneADM, KorvaneTCR, KorvaneOffice, KorvaneDIR, "
                                    "KorvaneLIB, KorvaneBRD, KorvaneTMS, KorvaneSAL.");
                }
                if (std::find(request.programs.begin(), request.programs.end(), name) != request.programs.end()) {
                    return BadInput("Program podano więcej niż raz: " + name + ".");
                }
                request.programs.push_back(std::move(name));
            }
        } else {
            // Its text may be a key pasted into the wrong place: only its position is named.
            return BadInput("Nieoczekiwany argument nr " + std::to_string(i + 1) +
                            " (dane dostępu podaje się tylko na standardowym wejściu).");
        }
    }
    // Help skips the completeness checks below but not the option checks above, so "--restore
    // --help" is help, while "--sync-programs --close-programs --help" is still refused.
    if (request.help) return request;
    if (restore && request.programs.empty()) {
        return BadInput("Podaj programy do przywrócenia z punktu powrotu, np. --restore KorvaneSRV,KorvaneOffice.");
    }
    // With neither flag, only the programs are restored; giving exactly one of the two flags is
    // refused.
    if (restore && request.withDatabase != request.confirmDataLoss) {
        return BadInput("Odtworzenie bazy szkoły usuwa zapisy późniejsze niż punkt powrotu: podaj razem "
                        "--with-database i --confirm-data-loss.");
    }
    if (request.abandonUpgrade && request.keepReturnPoint) {
        return BadInput("Porzucenie aktualizacji nie tworzy punktu powrotu: pomiń --keep-return-point.");
    }
    if (upgrade && !request.abandonUpgrade && !request.keepReturnPoint) {
        return BadInput("Podaj --keep-return-point=yes albo --keep-return-point=no: czy obecna wersja ma zostać "
                        "sprawdzonym punktem powrotu (yes: przed aktualizacją powstaje kopia programów, konfiguracji "
                        "i bazy szkoły).");
    }
    // A school server takes no program list, so only workstation and restore need this check.
    if (request.operation == CommandLineOperation::Workstation && request.programs.empty()) {
        return BadInput("Podaj programy do zainstalowania, np. --install-programs KorvaneTCR,KorvaneBRD.");
    }
    return request;
}

// Sync, upgrade and restore always get "stable", whatever the resource, the ini file or the
// arguments say.
std::string CommandLineChannel(const CommandLineRequest& request, const SetupChannelSources& sources) {
    if (request.operation == CommandLineOperation::SyncPrograms ||
        request.operation == CommandLineOperation::UpgradeSchool || request.operation == CommandLineOperation::Restore) {
        return "stable";
    }
    // The parsed channel is wrapped back into its option form, so SelectSetupChannel weighs it
    // against the resource and ini sources as it would any argument. With no option, only those
    // two sources are passed.
    std::vector<std::string> arguments;
    if (!request.channel.empty()) arguments.push_back(std::string(kChannelOption) + request.channel);
    return SelectSetupChannel(sources.resource, sources.ini, arguments);
}

std::string_view CredentialMode(const CommandLineRequest& request) {
    if (request.operation != CommandLineOperation::SchoolServer) return "teacher";
    // ParseServerId accepts only ids of 1 or more, so a value above 0 means --replace-server was
    // given.
    return request.replaceServer > 0 ? "restore" : "first";
}

// The questions follow the order in which the usage text lists the standard-input lines: key,
// e-mail, PIN for a server; key, login, password for the others, with the school's RSPO number and
// password added for upgrade and restore.
std::vector<CredentialQuestion> CredentialQuestions(const CommandLineRequest& request) {
    if (request.operation == CommandLineOperation::SchoolServer) return {kKeyQuestion, kEmailQuestion, kPinQuestion};
    if (request.operation == CommandLineOperation::UpgradeSchool || request.operation == CommandLineOperation::Restore) {
        return {kKeyQuestion, kLoginQuestion, kPasswordQuestion, kSchoolRspoQuestion, kSchoolPasswordQuestion};
    }
    return {kKeyQuestion, kLoginQuestion, kPasswordQuestion};
}

// "components" lists every named program. "confirmed_data_loss" appears only when the database is
// included, and the parser has already made both flags equal by then.
Json CommandLineRestoreChoice(const CommandLineRequest& request, const std::string& pointId) {
    Json choice = Json::object();
    choice["id"] = pointId;
    choice["database"] = request.withDatabase;
    choice["components"] = request.programs;
    if (request.withDatabase) choice["confirmed_data_loss"] = request.confirmDataLoss;
    return choice;
}

// Trimming happens only for questions that ask for it. Length is counted in UTF-16 units, so a
// character outside the basic plane counts as two towards maxChars.
Outcome<std::string_view> CheckCredentialAnswer(const CredentialQuestion& question, std::string_view typed) {
    const std::string_view value = question.trim ? Trim(typed) : typed;
    if (value.empty()) return BadInput(std::string(question.missing));
    if (Utf16Length(value) > question.maxChars) {
        return BadInput("Za długi tekst w polu „" + std::string(question.label) + "” (najwyżej " +
                        std::to_string(question.maxChars) + " znaków).");
    }
    return value;
}

Outcome<std::string_view> CheckCommandLineKey(const CommandLineRequest& request, const SecretText& key) {
    // The engine's own rule, so the command line refuses exactly what the
    // run would refuse, before anything starts.
    try {
        // Only the results' ability to throw matters; the normalized values are discarded. Only
        // SetupError becomes an input refusal; any other exception reaches the caller.
        if (request.operation == CommandLineOperation::SchoolServer) {
            (void)NormalizeKorvaneCode(key.View());
        } else {
            (void)RequireSetupSchoolKey(key);
        }
    } catch (const SetupError& error) {
        return BadInput(error.what());
    }
    return key.View();
}

// The order decides mixed endings. A worker that never started, or the state "not_started",
// outranks a cancellation, and a cancellation outranks the other retry states. For example,
// cancelled with "not_started" gives kExitNotStarted. Any other failure is resumable.
int CommandLineExitCode(const CommandLineRunEnd& end) {
    if (end.ok) return kExitDone;
    if (end.workerNotStarted || end.retryState == "not_started") return kExitNotStarted;
    if (end.cancelled) return kExitCancelled;
    if (end.retryState == "not_submitted") return kExitNotSubmitted;
    if (end.retryState == "files_in_use") return kExitFilesInUse;
    return kExitResumable;
}

std::string_view CommandLineNextStep(int exitCode) {
    switch (exitCode) {
        case kExitCancelled:
            return "Nie podano hasła bazy danych. Uruchom to samo polecenie ponownie i podaj hasło, aby wznowić.";
        case kExitNotStarted:
            return "Operacja nie została rozpoczęta i nic nie zmieniono; klucz nie został użyty. Po usunięciu "
                   "przyczyny (komunikat powyżej) uruchom to samo polecenie.";
        case kExitNotSubmitted:
            return "Klucz nie został wysłany do rozpoczęcia instalacji. Po usunięciu przyczyny uruchom to samo "
                   "polecenie.";
        case kExitResumable:
            return "Zachowano stan operacji. Po usunięciu przyczyny uruchom to samo polecenie na tym komputerze "
                   "z tym samym kluczem: instalator wznowi ją od zapisanego miejsca.";
        case kExitFilesInUse:
            return "Pliki programów są w użyciu. Zamknij programy (lub dodaj --close-programs) i uruchom to samo "
                   "polecenie ponownie.";
        case kExitUnexpected:
            return "Nieoczekiwany błąd instalatora. Przekaż dziennik administratorowi KORVANE.";
        // kExitDone and other codes have no advice and get an empty view.
        default: return {};
    }
}

// shown_ persists across calls, so each call returns only stages whose status differs from the
// last one printed. Example: a snapshot with {"install":"START"} gives "etap: install START"; the
// next snapshot, with install unchanged and {"copy":"OK"} added, gives only "etap: copy OK". A
// snapshot that cannot be read gives no lines and changes nothing.
std::vector<std::string> CommandLineStageLines::Take(std::string_view progressJson) {
    static const Regex kStage("^[a-zA-Z0-9-]{1,80}$");
    std::vector<std::string> lines;
    const auto snapshot = TryParseJson(progressJson);
    if (!snapshot || !snapshot->is_object()) return lines;
    const auto steps = snapshot->find("steps");
    if (steps == snapshot->end() || !steps->is_object()) return lines;
    for (const auto& [stage, status] : steps->items()) {
        // Stage names outside the pattern, and statuses other than the four below, are skipped
        // without being remembered.
        if (!status.is_string() || !kStage.Matches(stage)) continue;
        const std::string& text = status.get_ref<const std::string&>();
        if (text != "START" && text != "OK" && text != "ERROR" && text != "INTERRUPTED") continue;
        const auto shown = shown_.find(stage);
        if (shown != shown_.end() && shown->second == text) continue;
        shown_[stage] = text;
        lines.push_back("etap: " + stage + " " + text);
    }
    // Steps keep the order they first appeared in, so a stage that began
    // early (the whole installation) would otherwise be shown ending before
    // the stages it enclosed; the snapshot's own stage is the latest event.
    const auto current = snapshot->find("stage");
    const auto status = snapshot->find("status");
    if (current != snapshot->end() && current->is_string() && status != snapshot->end() && status->is_string()) {
        const std::string latest = "etap: " + current->get<std::string>() + " " + status->get<std::string>();
        const auto found = std::find(lines.begin(), lines.end(), latest);
        // The line moves only if it is among this call's new lines. Example: [install OK, copy OK]
        // with the snapshot's stage install and status OK becomes [copy OK, install OK]. If that
        // line was already printed earlier, nothing moves.
        if (found != lines.end()) std::rotate(found, found + 1, lines.end());
    }
    return lines;
}

// Plain text only: nothing ties it to the parser or to the kExit constants, so changing an option
// or an exit code means changing this text by hand.
std::string_view CommandLineUsage() {
    return R"(Instalacja KORVANE bez okna (dla administratorów wielu komputerów):

  KorvaneSETUP.exe --install-server [--channel=beta|stable] [--replace-server=ID] [--close-programs]
      Instaluje serwer szkoły na tym komputerze (albo wznawia przerwaną instalację).
      Standardowe wejście: klucz szkoły, e-mail administratora, PIN instalatora.
  KorvaneSETUP.exe --install-programs PROGRAM[,PROGRAM...] [--channel=beta|stable] [--close-programs]
      Instaluje wskazane programy stanowiska: KorvaneADM, KorvaneTCR, KorvaneOffice,
      KorvaneDIR, KorvaneLIB, KorvaneBRD, KorvaneTMS, KorvaneSAL.
      Standardowe wejście: klucz szkoły, login nauczyciela, hasło nauczyciela.
  KorvaneSETUP.exe --sync-programs
      Aktualizuje zainstalowane programy do wersji szkoły; uruchomione zostają odłożone.
      Standardowe wejście: klucz szkoły, login nauczyciela, hasło nauczyciela.
  KorvaneSETUP.exe --upgrade-school --keep-return-point=yes|no [--close-programs]
      Aktualizuje serwer szkoły i programy na nim do nowszego wydania (albo wznawia
      przerwaną aktualizację). yes: obecna wersja zostaje sprawdzonym punktem powrotu
      (kopia programów, konfiguracji i bazy szkoły); no: bez nowej kopii.
      Standardowe wejście: klucz szkoły, login nauczyciela, hasło nauczyciela,
      RSPO szkoły, hasło szkoły.
  KorvaneSETUP.exe --upgrade-school --abandon-upgrade
      Porzuca rozpoczętą aktualizację, której wydanie wycofano albo której centrala
      pozostaje niegotowa, póki nie zmieniła bazy ani programów: dotychczasowy serwer
      zostaje sprawdzony i uruchomiony. Standardowe wejście: jak przy aktualizacji.
  KorvaneSETUP.exe --restore PROGRAM[,PROGRAM...] [--with-database --confirm-data-loss] [--close-programs]
      Przywraca wskazane programy z punktu powrotu (albo wznawia przerwane przywracanie).
      --with-database odtwarza też bazę szkoły z punktu: zapisy późniejsze niż punkt znikają
      z bazy (obecny stan jest najpierw zabezpieczony osobno), dlatego wymaga --confirm-data-loss.
      Standardowe wejście: jak przy aktualizacji szkoły.

Opcje:
  --channel=beta|stable  kanał wydania (domyślnie kanał tego instalatora, jak w oknie)
  --replace-server=ID    odtwarza utracony serwer szkoły o tym identyfikatorze
  --close-programs       zgoda na zamknięcie uruchomionych programów (domyślnie: nie zamykaj)
  --keep-return-point=yes|no  przy aktualizacji: czy zachować obecną wersję jako punkt powrotu
  --abandon-upgrade      porzuca rozpoczętą aktualizację szkoły (patrz wyżej)
  --help                 ta pomoc

Dane dostępu podaje się tylko na standardowym wejściu, po jednej w wierszu; na terminalu
wpisywane znaki nie są wyświetlane. Jeśli instalator zapyta o hasło bazy danych, odpowiedzią
jest kolejny wiersz (pusty wiersz anuluje).

Standardowe wyjście: "etap: NAZWA STAN" dla każdego etapu i stanu, na końcu "komunikat: ...",
przy błędzie "stan ponowienia: ..." i "co dalej: ...", oraz "dziennik: ...".

Kody wyjścia:
  0  zakończono (zainstalowano albo nie było nic do zrobienia)
  1  nieoczekiwany błąd instalatora
  2  błędne polecenie lub dane na wejściu; nic nie uruchomiono
  3  anulowano pytanie o hasło bazy danych
  4  nie rozpoczęto (np. brak zgody administratora, odmowa szkoły lub błędne dane logowania);
     nic nie zmieniono, klucz nie został użyty
  5  przerwano przed wysłaniem klucza; klucz nadal jest ważny
  6  przerwano po rozpoczęciu; to samo polecenie na tym komputerze wznowi operację
  7  pliki programów są w użyciu; zamknij programy (albo --close-programs) i ponów
)";
}

}  // namespace korvane
