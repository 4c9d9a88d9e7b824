// The command-line run: questions from standard input, one installation run
// through the worker exactly as the window starts it, lines on standard output.
#include "shell/uKorvaneCommandLine.h"

#include "backend/uSetupOperations.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "common/SecretText.h"
#include "platform/Console.h"
#include "worker/uSetupInstallRun.h"
#include "worker/uSetupStartupLog.h"

#include <algorithm>
#include <iostream>
#include <optional>

namespace korvane {
namespace {

// Prints every line of a message (the engine joins lines with CR LF) with the label.
void PrintLines(std::string_view label, std::string_view text) {
    // Splits at LF and drops one trailing CR per line; "a\r\nb" prints two labelled lines, and a
    // final line break adds no empty line.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::cout << label << line << '\n';
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::cout.flush();
}

// Joins only the string entries with commas; a missing or non-array member gives "", which callers
// treat as nothing to print.
std::string JoinNames(const Json& result, std::string_view member) {
    std::string list;
    const auto found = result.find(member);
    if (found == result.end() || !found->is_array()) return list;
    for (const auto& name : *found) {
        if (name.is_string()) list += (list.empty() ? "" : ",") + name.get<std::string>();
    }
    return list;
}

// True only when every requested name appears among the member's entries; an empty names list
// passes whenever the array exists.
bool ListsAll(const Json& result, std::string_view member, const std::vector<std::string>& names) {
    const auto found = result.find(member);
    if (found == result.end() || !found->is_array()) return false;
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::find(found->begin(), found->end(), Json(name)) != found->end();
    });
}

// Reads the key and the credentials; a failure is bad input.
Outcome<InstallationRequest> ReadRequest(const CommandLineRequest& command, std::string channel) {
    InstallationRequest request;
    request.channel = std::move(channel);
    request.replaceServer = command.replaceServer;
    request.components = command.Components();

    // Prompts go to standard error and only on a terminal, so piped answers see no prompts and
    // standard output carries only the stage and result lines.
    const bool terminal = platform::StandardInputIsTerminal();
    WipedJson auth(Json::object());
    auth.value["mode"] = std::string(CredentialMode(command));
    for (const CredentialQuestion& question : CredentialQuestions(command)) {
        if (terminal) std::cerr << question.label << ": " << std::flush;
        // The line limit is four bytes per allowed UTF-16 unit, enough for any UTF-8 text that
        // fits the field; CheckCredentialAnswer then applies the field's own length limit.
        const std::optional<SecretText> line = platform::ReadStandardInputLine(question.maxChars * 4);
        if (terminal) std::cerr << '\n';
        // No line means the input ended or typing was interrupted; the failure carries
        // "not_started", and the caller exits with kExitBadInput before any worker runs.
        if (!line) {
            return Failure{"Nie podano pola „" + std::string(question.label) +
                               "”: standardowe wejście skończyło się albo przerwano wpisywanie.",
                           "not_started", {}};
        }
        const Outcome<std::string_view> answer = CheckCredentialAnswer(question, line->View());
        if (!answer.Ok()) return answer.Error();
        const std::string_view value = answer.Value();
        // The key goes into request.code, not into the credentials object, and its form is checked
        // at once, so a key that can never be accepted stops the run before later questions are
        // read.
        if (question.member == "code") {
            request.code = SecretText::Copy(value);
            const Outcome<std::string_view> key = CheckCommandLineKey(command, request.code);
            if (!key.Ok()) return key.Error();
            continue;
        }
        // "school_upgrade.password": a member of the school account object.
        if (const auto dot = question.member.find('.'); dot != std::string_view::npos) {
            Json& inner = auth.value[std::string(question.member.substr(0, dot))];
            if (!inner.is_object()) inner = Json::object();
            SetJsonSecret(inner, question.member.substr(dot + 1), value);
            continue;
        }
        SetJsonSecret(auth.value, question.member, value);
    }
    // These members appear only when their options were given; without --keep-return-point no
    // "keep_good" member is sent.
    if (command.keepReturnPoint) auth.value["keep_good"] = *command.keepReturnPoint;
    if (command.abandonUpgrade) auth.value["abandon"] = true;
    request.auth = SecretText(WriteJson(auth.value));
    return request;
}

// Reads the return point through the worker and adds the restore choice for
// it to the request's credentials; false with the run's end and message when
// the point could not be read.
bool AddRestoreChoice(const CommandLineRequest& command, InstallationRequest& request,
                      const InstallationCallbacks& callbacks, CommandLineRunEnd& end, std::string& message) {
    // A separate worker run that only reads the return point: it gets clones of the key and
    // credentials, so the request keeps its own for the installation run that follows.
    InstallationRequest info;
    info.code = request.code.Clone();
    info.channel = request.channel;
    info.components = std::string(op::ReturnInfo);
    info.auth = request.auth.Clone();
    // Only progress is passed on; the close and database questions are not offered to this read.
    InstallationCallbacks quiet;
    quiet.progress = callbacks.progress;
    InstallAnswer answer = RunInstallationWorker(info, quiet);
    // The worker's message and retry state become the run's end, which decides the exit code.
    if (!answer.result.Ok()) {
        message = answer.result.Error().message;
        end.retryState = answer.result.Error().retryState;
        return false;
    }
    const std::string id = JsonString(answer.result.Value(), "id");
    // An answer without an id fails with the retry state left as it was, "unknown" by default.
    if (id.empty()) {
        message = "Nie odczytano punktu powrotu.";
        return false;
    }
    // The credentials are parsed back, given a "restore" member naming this point, and serialised
    // again into the request.
    WipedJson auth(Json::parse(request.auth.View()));
    auth.value["restore"] = CommandLineRestoreChoice(command, id);
    request.auth = SecretText(WriteJson(auth.value));
    return true;
}

}  // namespace

// Steps run in order: parse the arguments, print help, pick the channel, read the answers from
// standard input, then run the worker; each early failure has its own exit code.
int RunCommandLine(const std::vector<std::string>& args) {
    Outcome<CommandLineRequest> parsed = ParseCommandLine(args);
    if (!parsed.Ok()) {
        // The help hint repeats the first argument as typed, or the server switch when there were
        // no arguments.
        std::cerr << parsed.Error().message << "\nPomoc: KorvaneSETUP.exe "
                  << (args.empty() ? std::string(kInstallServerSwitch) : args[0]) << " --help\n";
        return kExitBadInput;
    }
    const CommandLineRequest& command = parsed.Value();
    if (command.help) {
        std::cout << CommandLineUsage();
        return kExitDone;
    }

    std::string channel;
    try {
        // A channel that cannot be determined is the installer's own failure (kExitUnexpected),
        // raised before any question is asked.
        channel = CommandLineChannel(command, ReadOwnSetupChannelSources());
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return kExitUnexpected;
    }

    // Held in an optional so that every exit path can reset it and let go of the key and
    // credentials as soon as the worker no longer needs them.
    std::optional<InstallationRequest> request;
    try {
        Outcome<InstallationRequest> read = ReadRequest(command, std::move(channel));
        if (!read.Ok()) {
            std::cerr << read.Error().message << '\n';
            return kExitBadInput;
        }
        request.emplace(std::move(read.Value()));
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return kExitBadInput;
    }

    CommandLineStageLines stages;
    CommandLineRunEnd end;
    InstallationCallbacks callbacks;
    // Stage lines go to standard output and are flushed at once, so a script watching the output
    // sees each stage as it happens.
    callbacks.progress = [&](const std::string& progress) {
        for (const auto& line : stages.Take(progress)) std::cout << line << '\n';
        std::cout.flush();
    };
    // The synchronisation passes no questions, as the window's does not.
    if (command.operation != CommandLineOperation::SyncPrograms) {
        // Nothing is asked here: the answer is fixed by --close-programs and is written to
        // standard error beside the worker's question.
        callbacks.close = [&](const std::string& message) {
            std::cerr << message << '\n'
                      << (command.closePrograms ? "Odpowiedź: tak (--close-programs).\n"
                                                : "Odpowiedź: nie (bez --close-programs programy nie są zamykane).\n");
            return command.closePrograms;
        };
        // An empty answer or an ended input marks the run cancelled, the case kExitCancelled (3)
        // stands for, and returns an empty password to the worker.
        callbacks.database = [&](const std::string& message) {
            std::cerr << message << '\n';
            const bool terminal = platform::StandardInputIsTerminal();
            if (terminal) std::cerr << "Hasło bazy danych: " << std::flush;
            std::optional<SecretText> line = platform::ReadStandardInputLine(4 * 128);
            if (terminal) std::cerr << '\n';
            if (!line || line->Empty()) {
                end.cancelled = true;
                return SecretText();
            }
            return std::move(*line);
        };
    }

    std::string message, logPath;
    Json result;
    try {
        // A restore names the return point it was shown: the worker reads it first.
        if (command.operation == CommandLineOperation::Restore && !AddRestoreChoice(command, *request, callbacks, end, message)) {
            request.reset();
            PrintLines("komunikat: ", message);
            const int exitCode = CommandLineExitCode(end);
            PrintLines("stan ponowienia: ", end.workerNotStarted ? "not_started" : end.retryState);
            PrintLines("co dalej: ", CommandLineNextStep(exitCode));
            PrintLines("dziennik uruchomienia: ", StartupLogPath().string());
            return exitCode;
        }
        InstallAnswer answer = RunInstallationWorker(*request, callbacks);
        request.reset();
        logPath = answer.logPath;
        if (answer.result.Ok()) {
            result = std::move(answer.result.Value());
            // Only a JSON object counts as a finished run; any other value is reported as no
            // result.
            end.ok = result.is_object();
            message = end.ok ? JsonString(result, "message") : "Nie otrzymano wyniku instalacji.";
            // A workstation run has installed what was asked only when its answer says so.
            if (end.ok && command.operation == CommandLineOperation::Workstation &&
                !ListsAll(result, "installed_components", command.programs)) {
                end.ok = false;
                message = "Wynik instalacji nie potwierdza wszystkich wybranych programów.";
            }
        } else {
            message = answer.result.Error().message;
            end.retryState = answer.result.Error().retryState;
        }
    } catch (const ESetupWorkerNotStarted& error) {
        end.workerNotStarted = true;
        message = error.what();
    } catch (const SetupError& error) {
        // The retry state stays "unknown", because it is not known how far the run got.
        message = error.what();  // no answer: the state of the run is unknown
    } catch (const std::exception& error) {
        request.reset();
        PrintLines("komunikat: ", error.what());
        PrintLines("co dalej: ", CommandLineNextStep(kExitUnexpected));
        PrintLines("dziennik: ", StartupLogPath().string());
        return kExitUnexpected;
    }
    request.reset();

    const int exitCode = CommandLineExitCode(end);
    if (message.empty()) message = "Nie otrzymano wyniku instalacji.";
    PrintLines("komunikat: ", message);
    if (end.ok) {
        // Each verdict is printed only when it is present in the "checks" object, always in this
        // fixed order.
        for (const char* verdict : {"server", "database", "vps", "lan"}) {
            if (result.contains("checks") && result["checks"].is_object() && result["checks"].contains(verdict)) {
                PrintLines("kontrola: ", std::string(verdict) + " " + JsonString(result["checks"], verdict));
            }
        }
        // PrintLines prints nothing for empty text, so a missing lan_detail adds no line.
        if (result.contains("checks") && result["checks"].is_object()) {
            PrintLines("komunikat: ", JsonString(result["checks"], "lan_detail"));
        }
        if (const std::string installed = JoinNames(result, "installed_components"); !installed.empty()) {
            PrintLines("zainstalowano: ", installed);
        }
        if (const std::string retained = JoinNames(result, "retained_components"); !retained.empty()) {
            PrintLines("zachowano: ", retained);
        }
        if (const std::string deferred = JoinNames(result, "deferred_components"); !deferred.empty()) {
            PrintLines("odłożono: ", deferred);
        }
        if (JsonIsTrue(result, "components_only")) {
            PrintLines("co dalej: ", "Serwer szkoły jest już zainstalowany: programy stanowiska instaluje "
                                     "KorvaneSETUP.exe --install-programs.");
        }
        PrintLines("katalog: ", JsonString(result, "root"));
        // The log path from the worker's answer takes precedence; the result's log_path is used
        // only when that is empty.
        if (logPath.empty()) logPath = JsonString(result, "log_path");
    } else {
        PrintLines("stan ponowienia: ", end.workerNotStarted ? "not_started" : end.retryState);
        PrintLines("co dalej: ", CommandLineNextStep(exitCode));
    }
    if (!logPath.empty()) {
        PrintLines("dziennik: ", logPath);
    } else {
        PrintLines("dziennik uruchomienia: ", StartupLogPath().string());
    }
    return exitCode;
}

}  // namespace korvane
