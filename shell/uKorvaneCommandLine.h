#pragma once
// Installation without a window: the command line of the three operations an
// administrator runs on many computers (a school server, the programs of a
// workstation, a program sync), the questions read from standard input, the
// stage lines printed while the run goes on, and the exit codes a script
// acts on. The run itself goes through the same worker and elevation path
// as the setup window.
#include "backend/uSetupChannel.h"
#include "common/Json.h"
#include "common/Outcome.h"
#include "common/SecretText.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view kInstallServerSwitch = "--install-server";
inline constexpr std::string_view kInstallProgramsSwitch = "--install-programs";
inline constexpr std::string_view kSyncProgramsSwitch = "--sync-programs";
inline constexpr std::string_view kUpgradeSchoolSwitch = "--upgrade-school";
inline constexpr std::string_view kRestoreSwitch = "--restore";

// Whether the first argument selects a command-line installation.
bool IsCommandLineSwitch(std::string_view first);
// "--help" or "-h": alone, it prints the command line's help.
bool IsHelpSwitch(std::string_view arg);

enum class CommandLineOperation { SchoolServer, Workstation, SyncPrograms, UpgradeSchool, Restore };

struct CommandLineRequest {
    CommandLineOperation operation = CommandLineOperation::SchoolServer;
    std::vector<std::string> programs;  // workstation, restore: the chosen program ids, in order
    std::string channel;                // --channel; empty when not given
    std::int64_t replaceServer = 0;     // server: the lost server to replace (recovery)
    bool closePrograms = false;         // the answer to the close question
    // upgrade: --keep-return-point=yes|no, whether the current version
    // becomes the verified return point (required: it decides whether a
    // snapshot is made)
    std::optional<bool> keepReturnPoint;
    // upgrade: --abandon-upgrade gives up the started upgrade for the old
    // server (only while its target cannot be installed)
    bool abandonUpgrade = false;
    bool withDatabase = false;     // restore: the school database too (--with-database)
    bool confirmDataLoss = false;  // restore: --confirm-data-loss, required with the database
    bool help = false;                  // print the usage text and run nothing

    // The operation selector of the run ("", the comma list, "@sync-programs").
    std::string Components() const;
};

// args: the command line without the program path; args[0] is one of the
// three switches. A bad command line is a failure with the Polish sentence.
Outcome<CommandLineRequest> ParseCommandLine(const std::vector<std::string>& args);

// The release channel of the run. A sync follows the school's release, so
// its channel is only a placeholder; otherwise --channel, else the
// installer's own channel as the window takes it (`sources`). Throws
// SetupError for a built-in channel that names no channel.
std::string CommandLineChannel(const CommandLineRequest& request, const SetupChannelSources& sources);

// The restore choice of a command line for the return point `pointId`:
// {id, components, database} and confirmed_data_loss only with the database.
Json CommandLineRestoreChoice(const CommandLineRequest& request, const std::string& pointId);

// One line the run reads from standard input, in order.
struct CredentialQuestion {
    std::string_view member;   // "code" for the key, else the member of the credentials object
    std::string_view label;    // the prompt on a terminal, as the window labels the field
    std::string_view missing;  // the sentence for an empty answer
    std::size_t maxChars = 0;  // as the window's field (UTF-16 units)
    bool trim = false;         // the key, e-mail and login are trimmed; a PIN or password is taken as typed
};

// The credentials mode ("first", "restore", "teacher") and the questions,
// the school key first.
std::string_view CredentialMode(const CommandLineRequest& request);
std::vector<CredentialQuestion> CredentialQuestions(const CommandLineRequest& request);

// Checks one answer; the Polish sentence for an empty or too long one.
Outcome<std::string_view> CheckCredentialAnswer(const CredentialQuestion& question, std::string_view typed);

// The key's form as the operation's run checks it (a school key, or for a
// server also an administrator's recovery code); the engine's sentence when
// it can never be accepted.
Outcome<std::string_view> CheckCommandLineKey(const CommandLineRequest& request, const SecretText& key);

// The exit codes, stable for scripts (the README's table).
enum CommandLineExit : int {
    kExitDone = 0,          // finished (installed, or nothing left to do)
    kExitUnexpected = 1,    // an unexpected failure of the installer itself
    kExitBadInput = 2,      // a bad command line or standard input; nothing ran
    kExitCancelled = 3,     // the database password question was not answered
    kExitNotStarted = 4,    // refused before anything changed (consent, the school, the login); the key unused
    kExitNotSubmitted = 5,  // stopped before the key was sent; it is still unused
    kExitResumable = 6,     // stopped after it began; the same command on this computer resumes it
    kExitFilesInUse = 7,    // program files in use; close them (or --close-programs) and run again
};

// How a run ended, as far as the exit code depends on it.
struct CommandLineRunEnd {
    bool ok = false;
    bool workerNotStarted = false;  // ESetupWorkerNotStarted
    bool cancelled = false;         // the database password question was left empty
    std::string retryState = "unknown";
};
int CommandLineExitCode(const CommandLineRunEnd& end);
// The sentence telling what to do next, for a failed run's exit code.
std::string_view CommandLineNextStep(int exitCode);

// Turns progress snapshots ({"stage","status","steps"}) into one line per
// stage and status not yet shown: "etap: " + stage + " " + status. A stage
// that started and ended between two snapshots shows its end only. Stage
// names and statuses of any other form are not printed.
class CommandLineStageLines {
public:
    std::vector<std::string> Take(std::string_view progressJson);

private:
    std::map<std::string, std::string, std::less<>> shown_;
};

// The usage text printed by --help.
std::string_view CommandLineUsage();

// Runs the command line (args as for ParseCommandLine) and returns the exit code.
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace korvane
