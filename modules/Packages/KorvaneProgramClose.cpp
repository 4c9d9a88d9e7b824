/*
 * Closes running copies of the engine's own desktop programs before their files are replaced, and
 * waits until a program's installed files are free. StopKorvanePrograms gathers running processes
 * from each owned program folder and asks the person once through a protected question and answer
 * file pair in the work folder. After approval it asks every process to close, waits one shared
 * grace period, terminates the survivors and waits again. A process still running after that stops
 * the installation. All waiting goes through the engine's clock in 100 ms steps.
 */
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/OwnedFolder.h"
#include "platform/Process.h"
#include "platform/Random.h"

#include <algorithm>

#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using packages::Processes;

// The question and answer names; Cleanup removes both of them, and their ".tmp" siblings, however
// the question ends.
constexpr std::string_view kRequestName = "close-request.dpapi";
constexpr std::string_view kResponseName = "close-response.dpapi";
constexpr std::string_view kProtectedPrefix = "dpapi:";
// The answer is read with this bound, so an oversized response file is never loaded whole.
constexpr std::uintmax_t kMaxResponseBytes = 8192;
// Five minutes for the person to answer, checked every 100 ms: at most about 3000 looks at the
// folder.
constexpr auto kAnswerWait = 300'000ms;
constexpr auto kAnswerPoll = 100ms;
// Close grace and kill wait together give at most 20 s after approval before the run gives up.
constexpr auto kCloseGrace = 10'000ms;
constexpr auto kKillWait = 10'000ms;
constexpr auto kExitPoll = 100ms;

std::string ProtectForUser(const SecretText& plain) {
    // The text is "dpapi:" plus Base64 of a blob bound to the current user; ReadApproval expects
    // the same prefix, in any letter case.
    return std::string(kProtectedPrefix) + Base64Encode(platform::DpapiProtect(plain, {}, platform::DpapiScope::CurrentUser));
}

// What the window answered; anything malformed counts as no.
bool ReadApproval(const platform::OwnedFolder& folder, const std::string& id) {
    std::optional<std::string> raw;
    try {
        raw = folder.Read(kResponseName, kMaxResponseBytes);
    } catch (const SetupError&) {
        return false;
    }
    // No response file readable under the bound counts as no.
    if (!raw) return false;
    // A UTF-8 BOM and surrounding blanks are dropped before the prefix is checked.
    const std::string text(Trim(StripUtf8Bom(*raw)));
    if (!StartsWithIgnoreAsciiCase(text, kProtectedPrefix)) return false;
    std::optional<Bytes> blob = Base64Decode(std::string_view(text).substr(kProtectedPrefix.size()));
    if (!blob) return false;
    SecretText plain;
    try {
        plain = platform::DpapiUnprotect(*blob);
    } catch (const SetupError&) {
        return false;
    }
    // The id must be this question's id, so a leftover answer to an earlier question never
    // approves this one; "approved" must be the JSON boolean true, not the string "true".
    std::optional<Json> answer = TryParseJson(plain.View());
    return answer && answer->is_object() && JsonString(*answer, "id") == id && answer->contains("approved") &&
           (*answer)["approved"].is_boolean() && (*answer)["approved"].get<bool>();
}

// Request-KorvaneProgramClose: one question through the work folder, used
// only through its opened descriptor (the user may swap the folder's name
// under root); the three files are gone afterwards whatever happened.
bool RequestKorvaneProgramClose(KorvaneEngine& engine, const std::string& message) {
    // Holds a folder opened here so it lives as long as the Cleanup and the polling loop that use
    // it.
    std::optional<platform::OwnedFolder> opened;
    const platform::OwnedFolder* folder = engine.paths.workFiles;
    if (folder == nullptr) {
        // A run without a worker host (the user's own process): its folder is ours.
        const fs::path& path = engine.paths.workFolder;
        // An empty or relative work folder means no question can be asked; this is answered as no.
        if (path.empty() || !path.is_absolute()) return false;
        opened.emplace(platform::OwnedFolder::Open(path, platform::CurrentUserId()));
        folder = &*opened;
    }
    // Declared after opened, so it is destroyed first and removes the files while the folder is
    // still open, also when Replace or ReadApproval throws.
    struct Cleanup {
        const platform::OwnedFolder& folder;
        ~Cleanup() {
            for (const std::string_view name : {kRequestName, kResponseName}) {
                folder.Remove(name);
                folder.Remove(std::string(name) + ".tmp");
            }
        }
    } cleanup{*folder};

    // A fresh id per question ties the answer to this question.
    const std::string id = NewGuid().Hex32();
    Json question = Json::object();
    question["id"] = id;
    question["message"] = message;
    folder->Replace(kRequestName, ProtectForUser(SecretText(WriteJson(question))), ".tmp");

    const auto started = engine.clock.Ticks();
    while (engine.clock.Ticks() - started < kAnswerWait) {
        // The first response that appears decides: a malformed one ends with no rather than
        // waiting for another.
        if (folder->Exists(kResponseName)) return ReadApproval(*folder, id);
        engine.clock.Pause(kAnswerPoll);
    }
    return false;
}

// A log line for the person together with the held process.
struct Running {
    std::string description;
    platform::Process process;
};

// Waits on the engine's clock until every process ended or the time is up.
void WaitForExit(KorvaneEngine& engine, std::vector<Running>& running, std::chrono::milliseconds limit) {
    const auto started = engine.clock.Ticks();
    for (;;) {
        bool any = false;
        for (auto& item : running) any = any || item.process.Running();
        if (!any) return;
        const auto passed = engine.clock.Ticks() - started;
        if (passed >= limit) return;
        // The pause is clamped to the time left: with limit 10000 ms and 9950 ms passed it sleeps
        // 50 ms instead of 100.
        engine.clock.Pause(std::min<std::chrono::milliseconds>(
            kExitPoll, std::chrono::duration_cast<std::chrono::milliseconds>(limit - passed)));
    }
}

}  // namespace

void AssertKorvaneProgramFilesAvailable(KorvaneEngine& engine, const fs::path& destination,
                                        std::string_view component) {
    const fs::path folder = fs::absolute(destination).lexically_normal();
    std::vector<fs::path> files;
    // With a receipt every file it lists is checked; a receipt of another owner or without a
    // readable list throws. Without a receipt only component.exe is checked.
    if (std::optional<Json> receipt = packages::ReadPackageReceipt(folder)) {
        std::optional<std::vector<std::string>> listed = packages::IsOwnedReceipt(*receipt, component)
                                                              ? packages::ReceiptFiles(*receipt)
                                                              : std::nullopt;
        if (!listed) throw SetupError("Nie potwierdzono instalacji programu.");
        for (const std::string& path : *listed) files.push_back(ResolvePackagePath(folder, path));
    } else {
        files.push_back(ResolvePackagePath(folder, std::string(component) + ".exe"));
    }
    packages::AwaitPackageFilesFree(engine, files);
}

void StopKorvanePrograms(KorvaneEngine& engine, const fs::path& root, const std::vector<std::string>& components) {
    // 1. The running copies of our own programs, held by their handles.
    std::vector<Running> running;
    std::set<std::string> seen;
    for (const std::string& component : components) {
        // KorvaneSRV and any other id that may not be closed is skipped, as is a repeated id.
        if (!IsKorvaneClosableProgram(component) || !seen.insert(component).second) continue;
        const fs::path folder = fs::absolute(root / component).lexically_normal();
        std::optional<Json> receipt = packages::ReadPackageReceipt(folder);
        // A folder without a receipt is not ours and is left alone; a receipt of another owner
        // stops the whole run instead.
        if (!receipt) continue;
        if (!packages::IsOwnedReceipt(*receipt, component)) {
            throw SetupError("Nie potwierdzono wlasnosci programu do zamkniecia.");
        }
        const fs::path executable = ResolvePackagePath(folder, component + ".exe");
        // One program may yield several processes, each listed with its PID.
        for (platform::Process& process : packages::HoldRunningProgram(engine, executable)) {
            running.push_back(Running{component + " (PID " + std::to_string(process.Pid()) +
                                          ", bez rozpoznanego okna glownego)",
                                      std::move(process)});
        }
    }
    // 2. Nothing running.
    if (running.empty()) return;

    // 3-4. The person decides.
    std::string joined;
    std::string lines;
    for (const auto& item : running) {
        // joined is the single log line joined by "; "; lines is the CRLF list shown in the
        // question.
        joined += (joined.empty() ? "" : "; ") + item.description;
        lines += (lines.empty() ? "" : "\r\n") + item.description;
    }
    WriteKorvaneSetupLog(engine.log, "close-programs", "INFO", joined);
    const std::string question =
        "SETUP musi zamknac programy na tym komputerze:\r\n\r\n" + lines +
        "\r\n\r\nZapisz prace przed kontynuowaniem. SETUP poprosi programy o zamkniecie. Jezeli nie zakoncza pracy, "
        "wymusi ich zakonczenie; niezapisane zmiany moga zostac utracone.\r\n\r\nZamknac te programy i "
        "kontynuowac instalacje?";
    // A refusal, a timeout or an unreadable answer throws with setup_retry "files_in_use" before
    // any process is touched.
    if (!RequestKorvaneProgramClose(engine, question)) {
        throw SetupError("Nie zamknieto programow. Zapisz prace i ponow instalacje; SETUP ponownie zapyta o ich "
                         "zamkniecie.")
            .With("setup_retry", "files_in_use");
    }

    // 5. Asked first, one shared grace period, then ended for good.
    for (auto& item : running) item.process.RequestClose();
    // One grace period for all: a slow process does not extend the time of the others.
    WaitForExit(engine, running, kCloseGrace);
    for (auto& item : running) {
        if (!item.process.Running()) continue;
        WriteKorvaneSetupLog(engine.log, "close-programs", "INFO",
                             "Wymuszone zakonczenie potwierdzonego procesu PID " +
                                 std::to_string(item.process.Pid()) + ".");
        item.process.Terminate(1);
    }
    WaitForExit(engine, running, kKillWait);
    // Any process still alive after the kill wait stops the run before any file is replaced.
    for (auto& item : running) {
        if (item.process.Running()) {
            throw SetupError("Windows nie potwierdzil zakonczenia programu. Nie rozpoczeto podmiany jego plikow.");
        }
    }
    // 6. The handles go with the vector.
}

}  // namespace korvane
