// The program update window's rules without a display: the call, the
// calling program, the check, the signal and the wait, the update, and how
// the result is applied (notice, repair, restart).
#include "common/Errors.h"
#include "tests/support/TempRoot.h"
#include "update/uProgramUpdate.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The event name every call must pass: openCaller in RunWith checks each one against it, so Args
// defaults to this exact string. The hex digits mix cases, and IsUpdateEventName accepts either
// case.
const std::string kEvent = "Local\\KORVANE-Update-{0A1B2C3D-4E5F-6789-abcd-ef0123456789}";
// The worker asserts that every run targets this path, transactionOpen expects its parent folder,
// and a restart must name it as the program.
const std::string kTarget = "/opt/KORVANE/KorvaneTCR/KorvaneTCR.exe";

// TUpdateCaller driven by public flags: image is what Image reports, servesEvent decides whether
// Signal throws kCallerNotConfirmed, and exitsOnSignal and exitsLate decide on which WaitExit call
// the program is seen to end.
class FakeCaller : public TUpdateCaller {
public:
    std::optional<fs::path> image = fs::path(kTarget);
    bool servesEvent = true;
    bool exitsOnSignal = true;
    bool exitsLate = false;
    bool signalled = false;
    bool ended = false;
    bool* signalledSeen = nullptr;  // the update owns the caller and ends it before the test looks

    // RunProgramUpdate owns and destroys the caller, so its last signalled state is copied into
    // the Outcome before it is gone.
    ~FakeCaller() override {
        if (signalledSeen) *signalledSeen = signalled;
    }

    std::optional<fs::path> Image() override { return image; }
    void Signal() override {
        if (!servesEvent) throw SetupError(std::string(kCallerNotConfirmed));
        signalled = true;
    }
    // The timeout is ignored. With exitsOnSignal the first wait after Signal ends the program.
    // With exitsLate the first wait returns false (waits goes 0 to 1) and the second returns true;
    // the "program exits late" case expects a restart, so it counts on that second call.
    bool WaitExit(std::chrono::milliseconds) override {
        if (signalled && exitsOnSignal) ended = true;
        if (signalled && exitsLate && waits++ > 0) ended = true;
        return ended;
    }
    bool Running() override { return !ended; }
    // Counts WaitExit calls; it matters only when exitsLate is set.
    int waits = 0;
};

// The worker's answers. check is the JSON the check run returns (action, message, notice) and
// update is the text of a successful update. Each fail flag makes that kind of run throw
// SetupError, and runs records every worker call in order so cases can compare the exact sequence.
struct Script {
    std::string check = R"({"action":"update","message":"M","notice":"N"})";
    std::string update = "Aktualizacja zakonczona.";
    bool checkFails = false;
    bool updateFails = false;
    bool repairFails = false;
    std::vector<TWorkerRun> runs;
};

struct Outcome {
    TProgramUpdateResult result;
    TProgramUpdateEnd end;
    bool callerOpened = false;
    bool callerSignalled = false;
};

// Runs both phases with one worker: RunProgramUpdate decides, then ApplyProgramUpdate acts on its
// result. openCaller gives a caller only for pid 4242 and nullptr for any other pid, which is how
// "no such process" arises. arrange adjusts the caller before it is handed over.
Outcome RunWith(const std::vector<std::string>& args, Script& script, std::function<void(FakeCaller&)> arrange = {},
            bool transactionLeft = false) {
    Outcome run;
    TProgramUpdateSeams seams;
    seams.openCaller = [&](int pid, std::string_view event) -> std::unique_ptr<TUpdateCaller> {
        EXPECT_EQ(event, kEvent);
        if (pid != 4242) return nullptr;
        auto caller = std::make_unique<FakeCaller>();
        if (arrange) arrange(*caller);
        run.callerOpened = true;
        caller->signalledSeen = &run.callerSignalled;
        return caller;
    };
    // Shared by both phases, so runs lists check, update and repair calls together; a repair that
    // does not throw returns "ok".
    auto worker = [&script](const fs::path& target, TWorkerRun kind) -> std::string {
        EXPECT_EQ(target, fs::path(kTarget));
        script.runs.push_back(kind);
        if (kind == TWorkerRun::Check && script.checkFails) throw SetupError("Sprawdzenie przerwane.");
        if (kind == TWorkerRun::Update && script.updateFails) throw SetupError("Aktualizacja przerwana.");
        if (kind == TWorkerRun::Repair && script.repairFails) throw SetupError("Naprawa przerwana.");
        return kind == TWorkerRun::Check ? script.check : kind == TWorkerRun::Update ? script.update : "ok";
    };
    seams.runWorker = worker;
    run.result = RunProgramUpdate(args, seams);
    bool repaired = false;
    TProgramUpdateApplySeams apply;
    // repaired turns true only when a worker run in the apply phase returns without throwing,
    // which in these cases is the repair.
    apply.runWorker = [&](const fs::path& target, TWorkerRun kind) {
        std::string text = worker(target, kind);
        repaired = true;
        return text;
    };
    // Reports the folder as still mid-transaction when transactionLeft is set, until a repair
    // succeeds. With transactionLeft the folder is open before the repair and closed after it; if
    // the repair throws, repaired stays false and the folder stays open, so no restart follows.
    apply.transactionOpen = [&](const fs::path& folder) {
        EXPECT_EQ(folder, fs::path(kTarget).parent_path());
        return transactionLeft && !(repaired && !script.repairFails);
    };
    run.end = ApplyProgramUpdate(run.result, args, apply);
    return run;
}

// Six values: flag, target, pid, event, school and view; dropping any one gives the "five values"
// refusal.
std::vector<std::string> Args(std::string pid = "4242", std::string event = kEvent, std::string school = "007",
                              std::string view = "buses") {
    return {"--update-program", kTarget, pid, event, school, view};
}

// IsUpdateEventName requires the Local prefix and a braced GUID of hex digits, in either case, and
// rejects a missing brace, the Global prefix, a non-hex digit and path text. UpdateEventSocket
// joins the part after the prefix to the folder.
TEST(ProgramUpdate, EventNamesAndRestartArguments) {
    EXPECT_TRUE(IsUpdateEventName(kEvent));
    EXPECT_TRUE(IsUpdateEventName("Local\\KORVANE-Update-{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"));
    EXPECT_FALSE(IsUpdateEventName("Local\\KORVANE-Update-0A1B2C3D-4E5F-6789-ABCD-EF0123456789"));
    EXPECT_FALSE(IsUpdateEventName("Global\\KORVANE-Update-{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}"));
    EXPECT_FALSE(IsUpdateEventName("Local\\KORVANE-Update-{0A1B2C3D-4E5F-6789-ABCD-EF012345678G}"));
    EXPECT_FALSE(IsUpdateEventName("Local\\KORVANE-Update-{../../../../etc/passwd-0000000000000}"));
    EXPECT_EQ(UpdateEventSocket("/run/user/1000", kEvent),
              fs::path("/run/user/1000/KORVANE-Update-{0A1B2C3D-4E5F-6789-abcd-ef0123456789}"));

    using Args = std::vector<std::string>;
    // "007" is normalised to "7"; school values that are zero, negative, not digits, empty,
    // space-led or beyond integer range leave only --skip-startup-update.
    EXPECT_EQ(RestartArguments("007", "buses"), (Args{"--skip-startup-update", "--school-id", "7", "--view", "buses"}));
    for (const char* school : {"0", "-3", "7a", "", " 7", "99999999999999999999"}) {
        EXPECT_EQ(RestartArguments(school, "Buses"), Args{"--skip-startup-update"}) << school;
    }
}

// Each refusal comes before any worker run, so nothing is signalled or restarted. The notice is
// built from a fixed opening, the refusal message and a fixed ending, and it is recorded but not
// shown.
TEST(ProgramUpdate, RefusalsBeforeTheSignalLeaveTheProgramRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(FakeCaller&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"five values", {"--update-program", kTarget, "4242", kEvent, "7"}, {}, std::string(kBadCall)},
        {"an event without braces", Args("4242", "Local\\KORVANE-Update-0A1B2C3D-4E5F-6789-ABCD-EF0123456789"), {},
         std::string(kBadCall)},
        {"no such process", Args("99"), {}, std::string(kCallerNotStarted)},
        {"a pid that is not a number", Args("42x"), {}, std::string(kCallerNotStarted)},
        {"another program's process", Args(), [](FakeCaller& c) { c.image = "/opt/KORVANE/KorvaneBRD/KorvaneBRD.exe"; },
         std::string(kCallerNotConfirmed)},
        {"a process that is gone", Args(), [](FakeCaller& c) { c.image.reset(); }, std::string(kCallerNotConfirmed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        const Outcome run = RunWith(c.args, script, c.arrange);
        EXPECT_FALSE(run.result.success);
        EXPECT_FALSE(run.result.restart);
        EXPECT_TRUE(script.runs.empty());
        EXPECT_EQ(run.end.status, c.message);
        EXPECT_FALSE(run.end.restart);
        EXPECT_FALSE(run.end.showNotice) << "a failed check is recorded, not shown";
        EXPECT_EQ(run.end.notice, "Nie udało się sprawdzić aktualizacji programu. " + c.message +
                                      "\r\nZostanie uruchomiony dotychczasowy program. Sprawdzenie zostanie ponowione "
                                      "przy następnym uruchomieniu.");
    }
}

// Only letter case differs from kTarget, and it is still taken as the target program. Action
// "current" then ends without a signal or restart, and the check's message becomes the status.
TEST(ProgramUpdate, TheImageMayDifferInLetterCaseOnly) {
    Script script;
    script.check = R"({"action":"current","message":"Program jest aktualny.","notice":""})";
    const Outcome run = RunWith(Args(), script, [](FakeCaller& c) { c.image = "/opt/korvane/korvanetcr/KORVANETCR.EXE"; });
    EXPECT_TRUE(run.result.success);
    ASSERT_TRUE(run.callerOpened);
    EXPECT_FALSE(run.callerSignalled);
    EXPECT_FALSE(run.end.restart);
    EXPECT_EQ(run.end.status, "Program jest aktualny.");
}

TEST(ProgramUpdate, ChecksAndUpdates) {
    struct Case {
        const char* name;
        std::function<void(Script&)> script;
        std::function<void(FakeCaller&)> caller;
        bool transactionLeft = false;
        bool signalled, success, restart;
        std::string status, warning, notice;
        std::vector<TWorkerRun> runs;
    };
    using W = TWorkerRun;
    // Fields after the name: script and caller setup, transactionLeft, then the expected
    // signalled, success, restart, status, warning, notice and worker runs. For example, "the
    // update" signals, runs check then update, takes its status from the update text and its
    // notice "N" from the check JSON.
    const Case cases[] = {
        {"a server update is only told", [](Script& s) { s.check = R"({"action":"server-update","message":"S","notice":"N"})"; },
         {}, false, false, true, false, "S", "", "N", {W::Check}},
        {"the check result is not JSON", [](Script& s) { s.check = "Program jest aktualny."; }, {}, false, false, false,
         false, std::string(kCheckUnreadable), "", "", {W::Check}},
        {"the update", {}, {}, false, true, true, true, "Aktualizacja zakonczona.", "", "N", {W::Check, W::Update}},
        {"the program ignores the signal", {}, [](FakeCaller& c) { c.exitsOnSignal = false; }, false, true, false,
         false, std::string(kCallerStillRuns), "", "", {W::Check}},
        {"the program exits late", {}, [](FakeCaller& c) {
             // The first wait fails, so the result is not a success and the status is
             // kCallerStillRuns; the later exit still allows the restart.
             c.exitsOnSignal = false;
             c.exitsLate = true;
         },
         false, true, false, true, std::string(kCallerStillRuns), "", "", {W::Check}},
        {"a failed update in a consistent folder", [](Script& s) { s.updateFails = true; }, {}, false, true, false, true,
         "Aktualizacja przerwana.",
         "Nie zainstalowano poprawki. Aktualizacja przerwana.\r\nZostanie uruchomiony dotychczasowy program.", "N",
         {W::Check, W::Update}},
        {"a killed update is repaired first", [](Script& s) { s.updateFails = true; }, {}, true, true, false, true,
         "Aktualizacja przerwana.",
         "Nie zainstalowano poprawki. Aktualizacja przerwana.\r\nZostanie uruchomiony dotychczasowy program.", "N",
         {W::Check, W::Update, W::Repair}},
        {"a repair that fails keeps the program stopped", [](Script& s) {
             // The repair throws, so the folder stays open and the program is not restarted; the
             // warning adds the repair error and asks for KORVANE SETUP.
             s.updateFails = true;
             s.repairFails = true;
         },
         {}, true, true, false, false, "Aktualizacja przerwana.",
         "Nie zainstalowano poprawki. Aktualizacja przerwana.\r\nNie naprawiono folderu programu: Naprawa przerwana."
         "\r\nProgram nie zostanie uruchomiony; uruchom KORVANE SETUP, aby dokończyć naprawę.",
         "N", {W::Check, W::Update, W::Repair}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        if (c.script) c.script(script);
        const Outcome run = RunWith(Args(), script, c.caller, c.transactionLeft);
        ASSERT_TRUE(run.callerOpened);
        EXPECT_EQ(run.callerSignalled, c.signalled);
        EXPECT_EQ(run.result.success, c.success);
        EXPECT_EQ(run.end.restart, c.restart);
        EXPECT_EQ(run.end.status, c.status);
        EXPECT_EQ(run.end.warning, c.warning);
        // An empty expected notice means the case does not check it.
        if (!c.notice.empty()) {
            EXPECT_EQ(run.end.notice, c.notice);
        }
        EXPECT_EQ(script.runs, c.runs);
        // A restart always reopens kTarget with the arguments RestartArguments makes from Args'
        // "007" and "buses".
        if (c.restart) {
            EXPECT_EQ(run.end.program, fs::path(kTarget));
            EXPECT_EQ(run.end.restartArgs,
                      (std::vector<std::string>{"--skip-startup-update", "--school-id", "7", "--view", "buses"}));
        }
    }
}

// The notice lives at <folder>/KORVANE/updates/<program file name>.notice.txt. Writing returns
// true only when the text changes, so a repeat returns false, and the text is stored with a UTF-8
// byte order mark. An empty text deletes the file and returns false.
TEST(ProgramUpdate, ANoticeIsShownOnceAndAnEmptyOneDeletesIt) {
    test::TempRoot root;
    const fs::path file = NoticeFile(root.Path() / "Local", kTarget);
    EXPECT_EQ(file, root.Path() / "Local" / "KORVANE" / "updates" / "KorvaneTCR.exe.notice.txt");
    EXPECT_TRUE(RecordUpdateNotice(file, "Dostepna jest nowsza wersja."));
    EXPECT_FALSE(RecordUpdateNotice(file, "Dostepna jest nowsza wersja."));
    std::ifstream in(file, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, "\xEF\xBB\xBF" "Dostepna jest nowsza wersja.");
    EXPECT_TRUE(RecordUpdateNotice(file, "Inna."));
    EXPECT_FALSE(RecordUpdateNotice(file, ""));
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace korvane::update
