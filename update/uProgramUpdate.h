#pragma once
// The program update window's work without the toolkit: the protocol with
// the calling program (its process, the update signal, its exit), the check
// and the update in workers, and how the result is applied (the notice, the
// repair of an interrupted update, the restart).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::update {

inline constexpr std::string_view kCaption = "KORVANE — aktualizacja programu";
inline constexpr std::string_view kInitialStatus = "Sprawdzanie poprawki programu. Dane szkoły pozostają zachowane.";
inline constexpr std::string_view kBadCall = "Nieprawidłowe wywołanie aktualizacji programu.";
inline constexpr std::string_view kCallerNotConfirmed = "Nie potwierdzono procesu aktualizowanego programu.";
inline constexpr std::string_view kCallerNotStarted = "Program nie potwierdził rozpoczęcia aktualizacji.";
inline constexpr std::string_view kCallerStillRuns =
    "Program rozpoczął już pracę. Zachowano pliki; poprawka poczeka do następnego uruchomienia.";
inline constexpr std::string_view kCheckUnreadable = "Nie odczytano wyniku sprawdzenia aktualizacji.";
inline constexpr std::string_view kCheckTimedOut = "Nie zakonczono sprawdzania aktualizacji. Zachowano program.";
inline constexpr std::string_view kRestartSwitch = "--skip-startup-update";

// "Local\KORVANE-Update-{" + 36 characters of 0-9, A-F, a-f and "-" + "}".
bool IsUpdateEventName(std::string_view name);
// The socket of the event: its name without "Local\" in the caller's runtime folder.
std::filesystem::path UpdateEventSocket(const std::filesystem::path& runtime, std::string_view name);

// RestartArguments: "--skip-startup-update", "--school-id" + the number
// when schoolId is digits only with a value above 0 (64-bit, no leading
// zeros), "--view buses" for exactly "buses".
std::vector<std::string> RestartArguments(std::string_view schoolId, std::string_view view);

// The calling program's process, held from the moment it was opened.
class TUpdateCaller {
public:
    virtual ~TUpdateCaller() = default;
    // The executable it runs; nothing when it is gone.
    virtual std::optional<std::filesystem::path> Image() = 0;
    // Signals the update event. Throws SetupError with the sentence when the
    // event is not served by this very process.
    virtual void Signal() = 0;
    virtual bool WaitExit(std::chrono::milliseconds timeout) = 0;
    virtual bool Running() = 0;
};

enum class TWorkerRun { Check, Update, Repair };

struct TProgramUpdateSeams {
    // The caller's process by pid and its update event; nothing when it
    // cannot be opened.
    std::function<std::unique_ptr<TUpdateCaller>(int pid, std::string_view eventName)> openCaller;
    // RunProgramUpdateWorker: result.txt; throws SetupError with the message
    // on a failed run.
    std::function<std::string(const std::filesystem::path& target, TWorkerRun run)> runWorker;
    std::function<void(std::string_view stage, std::string_view detail)> log;
    std::chrono::milliseconds exitWait = std::chrono::seconds(30);
};

struct TProgramUpdateResult {
    bool success = false;
    bool restart = false;  // the program was told to exit and did
    std::string notice;
    std::string messageText;
    std::filesystem::path target;  // the program's executable as its process runs it
    std::shared_ptr<TUpdateCaller> caller;  // kept to see a late exit
    bool callerLate = false;  // the program did not exit in time after the signal
};

// RunProgramUpdate: args without the program path (six, the switch first).
TProgramUpdateResult RunProgramUpdate(const std::vector<std::string>& args, TProgramUpdateSeams& seams);

// What the window does once the result is there.
struct TProgramUpdateEnd {
    std::string status;       // the Status label's text
    std::string warning;      // a warning box, empty: none
    std::string notice;       // recorded (and shown when showNotice)
    bool showNotice = false;
    bool restart = false;     // start the program again
    std::vector<std::string> restartArgs;
    std::filesystem::path program;
};

struct TProgramUpdateApplySeams {
    std::function<std::string(const std::filesystem::path& target, TWorkerRun run)> runWorker;
    std::function<void(std::string_view stage, std::string_view detail)> log;
    // The program folder has an unfinished package transaction.
    std::function<bool(const std::filesystem::path& folder)> transactionOpen;
};

// Applying the result (steps 6.1 to 6.4 and the restart's decision). A
// program whose update failed is started again only from a consistent
// folder: an open transaction is repaired first, and a failed repair keeps
// it stopped with a sentence that says so. A program that exited after the
// wait was over is started again in its previous version.
TProgramUpdateEnd ApplyProgramUpdate(const TProgramUpdateResult& result, const std::vector<std::string>& args,
                                     TProgramUpdateApplySeams& seams);

// The file of the last notice for a program:
// localAppData/KORVANE/updates/<file name>.notice.txt.
std::filesystem::path NoticeFile(const std::filesystem::path& localAppData, const std::filesystem::path& target);
// RecordUpdateNotice: true when the notice is new and should be shown; the
// file is written (UTF-8 with BOM) or, for an empty notice, deleted.
// Failures are ignored.
bool RecordUpdateNotice(const std::filesystem::path& file, std::string_view notice);

// The Linux caller: a pidfd on the process, its image from /proc, the event
// as a socket in the runtime folder accepted only when SO_PEERCRED shows
// that very pid.
std::unique_ptr<TUpdateCaller> OpenUpdateCaller(int pid, const std::filesystem::path& socket);

}  // namespace korvane::update
