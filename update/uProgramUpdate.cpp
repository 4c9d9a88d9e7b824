/*
 * Runs and applies a program's request to update itself. RunProgramUpdate checks the six
 * arguments, opens the calling process and confirms that its running executable is the target. It
 * then runs a check worker, and only when the check's JSON asks for "update" does it signal the
 * caller, wait for it to exit and run the update worker. Every failure along the way ends up in
 * messageText instead of escaping. ApplyProgramUpdate turns that result into the window's text,
 * notice and restart decision. RecordUpdateNotice keeps the last notice per program so that an
 * unchanged notice counts as not new.
 */
#include "update/uProgramUpdate.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "platform/Files.h"

#include <charconv>

namespace korvane::update {
namespace {

namespace fs = std::filesystem;

// UpdateEventSocket strips this prefix, so "Local\KORVANE-Update-{…}" becomes a socket file named
// "KORVANE-Update-{…}" in the runtime folder.
constexpr std::string_view kLocalPrefix = "Local\\";
constexpr std::string_view kCrLf = "\r\n";
// How long a program that did not exit within the wait is still watched, so
// that one exiting late is started again instead of being left stopped.
constexpr std::chrono::seconds kLateExitWait{30};

std::string Text(std::string_view text) { return std::string(text); }

// Argument 3: digits only, else 0 as the original reads "not a number".
int CallerPid(std::string_view text) {
    int pid = 0;
    // from_chars must consume the whole text: "12x" stops early, "-5" is caught by pid < 0 and an
    // overflowing number reports an error, so each of these reaches openCaller as pid 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid < 0) return 0;
    return pid;
}

void Log(TProgramUpdateSeams& seams, std::string_view stage, std::string_view detail) {
    if (seams.log) seams.log(stage, detail);
}

}  // namespace

bool IsUpdateEventName(std::string_view name) {
    // Built once and anchored at both ends, so a longer name that merely contains a valid one does
    // not match.
    static const Regex pattern("^Local\\\\KORVANE-Update-\\{[0-9A-Fa-f-]{36}\\}$");
    return pattern.Matches(name);
}

fs::path UpdateEventSocket(const fs::path& runtime, std::string_view name) {
    if (name.starts_with(kLocalPrefix)) name.remove_prefix(kLocalPrefix.size());
    return runtime / std::string(name);
}

std::vector<std::string> RestartArguments(std::string_view schoolId, std::string_view view) {
    std::vector<std::string> args{Text(kRestartSwitch)};
    // The digit test rejects "+7", "-7" and spaces before from_chars runs.
    const bool digits = !schoolId.empty() && schoolId.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(schoolId.data(), schoolId.data() + schoolId.size(), value);
        // Leading zeros are normalised ("007" gives "--school-id 7"), "0" is dropped by value > 0,
        // and a number beyond 64 bits fails from_chars and is dropped.
        if (error == std::errc() && end == schoolId.data() + schoolId.size() && value > 0) {
            args.push_back("--school-id");
            args.push_back(std::to_string(value));
        }
    }
    if (view == "buses") {
        args.push_back("--view");
        args.push_back("buses");
    }
    return args;
}

TProgramUpdateResult RunProgramUpdate(const std::vector<std::string>& args, TProgramUpdateSeams& seams) {
    TProgramUpdateResult result;
    try {
        // The positions used below are: 1 the target path, 2 the caller's pid, 3 the event name, 4
        // the school id and 5 the view.
        if (args.size() != 6 || !IsUpdateEventName(args[3])) throw SetupError(Text(kBadCall));
        // Normalised so that a path such as "dir/../prog" compares equal to the process image.
        const fs::path target = fs::absolute(args[1]).lexically_normal();
        Log(seams, "program-update-target", target.string());
        std::unique_ptr<TUpdateCaller> opened = seams.openCaller(CallerPid(args[2]), args[3]);
        if (!opened) throw SetupError(Text(kCallerNotStarted));
        std::shared_ptr<TUpdateCaller> caller = std::move(opened);
        const std::optional<fs::path> image = caller->Image();
        // A process that has already gone yields no image, which is treated the same as a
        // different executable.
        if (!image || !EqualsIgnoreAsciiCase(image->string(), target.string())) {
            throw SetupError(Text(kCallerNotConfirmed));
        }
        result.target = *image;

        const std::optional<Json> plan = TryParseJson(seams.runWorker(target, TWorkerRun::Check));
        if (!plan || !plan->is_object()) throw SetupError(Text(kCheckUnreadable));
        result.notice = JsonString(*plan, "notice");
        result.messageText = JsonString(*plan, "message");
        // Any other action, including a missing one, ends successfully without signalling the
        // caller; the notice and message are still returned.
        if (JsonString(*plan, "action") != "update") {
            result.success = true;
            return result;
        }

        caller->Signal();
        if (!caller->WaitExit(seams.exitWait)) {
            // After the first wait fails, a second wait of kLateExitWait only records whether the
            // program exited late; restart stays false either way.
            result.callerLate = caller->WaitExit(kLateExitWait);
            throw SetupError(Text(kCallerStillRuns));
        }
        // Set before the update worker runs, so if that worker throws, the result has restart =
        // true and success = false, the case ApplyProgramUpdate checks for repair.
        result.restart = true;
        result.messageText = seams.runWorker(target, TWorkerRun::Update);
        result.success = true;
    } catch (const std::exception& error) {
        result.messageText = error.what();
    }
    return result;
}

TProgramUpdateEnd ApplyProgramUpdate(const TProgramUpdateResult& result, const std::vector<std::string>& args,
                                     TProgramUpdateApplySeams& seams) {
    TProgramUpdateEnd end;
    end.status = result.messageText;
    if (result.restart && !result.success) {
        end.warning = "Nie zainstalowano poprawki. " + result.messageText + Text(kCrLf) +
                      "Zostanie uruchomiony dotychczasowy program.";
    }
    if (seams.log) seams.log("program-update", result.messageText);
    end.notice = result.notice;
    // This covers every failure before the caller exited, such as a bad call, an unconfirmed
    // caller or a failed check. The callerLate branch below replaces this notice.
    if (!result.success && !result.restart) {
        end.notice = "Nie udało się sprawdzić aktualizacji programu. " + result.messageText + Text(kCrLf) +
                     "Zostanie uruchomiony dotychczasowy program. Sprawdzenie zostanie ponowione przy następnym "
                     "uruchomieniu.";
    }
    // A check that needed no update (success without restart) also shows its notice.
    end.showNotice = result.success || result.restart;
    end.program = result.target;
    // Without exactly six arguments, the restart gets no arguments at all.
    if (args.size() == 6) end.restartArgs = RestartArguments(args[4], args[5]);

    if (result.restart) {
        end.restart = true;
        // A failed or killed update may have left its transaction open: the
        // program starts again only from a folder put back in order.
        if (!result.success && seams.transactionOpen(result.target.parent_path())) {
            std::string failure;
            try {
                seams.runWorker(result.target, TWorkerRun::Repair);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (failure.empty() && seams.transactionOpen(result.target.parent_path())) {
                failure = "Folder programu nadal ma niedokonczona transakcje.";
            }
            if (!failure.empty()) {
                end.restart = false;
                end.warning = "Nie zainstalowano poprawki. " + result.messageText + Text(kCrLf) +
                              "Nie naprawiono folderu programu: " + failure + Text(kCrLf) +
                              "Program nie zostanie uruchomiony; uruchom KORVANE SETUP, aby dokończyć naprawę.";
                if (seams.log) seams.log("program-update-repair", failure);
            }
        }
    } else if (result.callerLate) {
        // The program exited after the wait: nothing was replaced, so it
        // starts again in its previous version.
        end.restart = true;
        end.showNotice = true;
        end.notice = "Program zakończył pracę dopiero po czasie przeznaczonym na aktualizację. Zachowano pliki i "
                     "uruchomiono dotychczasowy program; poprawka poczeka do następnego uruchomienia.";
    }
    return end;
}

fs::path NoticeFile(const fs::path& localAppData, const fs::path& target) {
    // For example, target ".../prog" gives localAppData/KORVANE/updates/prog.notice.txt.
    return localAppData / "KORVANE" / "updates" / (target.filename().string() + ".notice.txt");
}

bool RecordUpdateNotice(const fs::path& file, std::string_view notice) {
    try {
        platform::CreateDirectoriesNoLinks(file.parent_path());
        // An empty notice removes the stored one, unless the file is a symlink, and is never
        // reported as new.
        if (notice.empty()) {
            std::error_code ec;
            if (!platform::IsSymlink(file)) fs::remove(file, ec);
            return false;
        }
        const std::optional<std::string> stored = platform::ReadFileLimited(file, 1024 * 1024);
        // The stored text is compared without its BOM, so rewriting the same notice returns false.
        if (stored && StripUtf8Bom(*stored) == notice) return false;
        platform::WriteFileAtomic(file, "\xEF\xBB\xBF" + std::string(notice));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace korvane::update
