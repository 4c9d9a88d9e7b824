/*
 * Tests the setup log and its progress file. A log context built on a fake clock is started in a
 * folder; each start draws a new run id of 32 lowercase hex digits and appends CR LF terminated
 * JSON lines to the same file. Later writes append lines, rotate the file once it reaches a size
 * threshold, mask every registered secret in the detail text, and mirror stage statuses into a
 * progress JSON file. A step call wraps a callable in START and OK or ERROR lines with the elapsed
 * time, then rethrows the very exception object it caught. Symbolic links in the folder chain or
 * at the log file itself are refused with a SetupError, and a refused start leaves no run in use.
 */
#include "ModulesTestSupport.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/SetupLog/KorvaneSetupLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadAll;
using test::WriteAll;

// Exact what() texts of the SetupError thrown for a linked folder and for a linked log file; the
// tests compare against them with equality.
constexpr const char* kLinkedFolder = "Niedozwolone dowiazanie katalogu logow instalatora.";
constexpr const char* kLinkedFile = "Niedozwolone dowiazanie pliku logu.";

// Splits the log into its CR LF lines, each parsed.
std::vector<Json> LogLines(const fs::path& file) {
    const std::string content = ReadAll(file);
    std::vector<Json> lines;
    std::size_t begin = 0;
    while (begin < content.size()) {
        // Every line must end in CR LF, so a trailing fragment without one (for example a bare LF
        // ending) is reported as a failure instead of being parsed.
        const std::size_t end = content.find("\r\n", begin);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << content.substr(begin);
            break;
        }
        // Each line is parsed on its own; a line that is not JSON is reported and left out, so the
        // tests' line-count checks still catch it.
        const auto line = TryParseJson(std::string_view(content).substr(begin, end - begin));
        if (!line) {
            ADD_FAILURE() << "not JSON: " << content.substr(begin, end - begin);
        } else {
            lines.push_back(*line);
        }
        // Steps over the two bytes of CR LF to the start of the next line.
        begin = end + 2;
    }
    return lines;
}

// Runs the action and returns what() of the SetupError it throws. Other exception types propagate
// out of the helper, and a normal return is recorded as a failure with an empty string.
std::string ExpectSetupErrorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no SetupError";
    return {};
}

// Each test gets a temporary root_ from TempFolderTest and one log context on a fake clock; the
// helpers name the default log folder, its log file and a progress file under that root.
class KorvaneSetupLogTest : public test::TempFolderTest {
protected:
    fs::path logs() const { return root_ / "logs"; }
    fs::path logFile() const { return logs() / "KorvaneSETUP-install.log"; }
    fs::path progressFile() const { return root_ / "progress.json"; }

    test::FakeLogClock clock_;
    // Declared after clock_ so that the clock is already constructed when the context is built
    // from it, since members initialise in declaration order.
    KorvaneSetupLogContext log_{clock_};
};

// Before any start the context has no path and an empty run id. Starting in a/b/logs creates the
// missing folders and names the file inside them. It then writes exactly one START line with
// duration 0 and no byte order mark.
TEST_F(KorvaneSetupLogTest, StartWritesTheFirstLineOfANewRun) {
    EXPECT_FALSE(GetKorvaneSetupLogContext(log_).path.has_value());
    EXPECT_EQ(GetKorvaneSetupLogContext(log_).run, "");

    const fs::path nested = root_ / "a" / "b" / "logs";
    const fs::path file = StartKorvaneSetupLog(log_, nested);
    EXPECT_EQ(file, nested / "KorvaneSETUP-install.log");

    const KorvaneSetupLogInfo info = GetKorvaneSetupLogContext(log_);
    ASSERT_TRUE(info.path.has_value());
    EXPECT_EQ(*info.path, file);
    EXPECT_TRUE(Regex("^[0-9a-f]{32}$").Matches(info.run)) << info.run;

    const std::string raw = ReadAll(file);
    // The first three bytes must not be the UTF-8 byte order mark.
    EXPECT_NE(raw.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(raw,
              R"({"time":"2026-10-10T08:15:02.1234567+02:00","run":")" + info.run +
                  R"(","stage":"installation","status":"START","duration_ms":0,)"
                  R"("detail":"Rozpoczecie lub wznowienie. Dane szkoly pozostaja zachowane."})"
                  "\r\n");
}

// Start, write, start gives three lines in one file: the first two carry the first run id, and the
// third carries the second id.
TEST_F(KorvaneSetupLogTest, EveryStartDrawsANewRunAndAppends) {
    StartKorvaneSetupLog(log_, logs());
    const std::string first = GetKorvaneSetupLogContext(log_).run;
    WriteKorvaneSetupLog(log_, "manifest", "INFO", "Manifest pobrany.", 17);
    StartKorvaneSetupLog(log_, logs());
    const std::string second = GetKorvaneSetupLogContext(log_).run;
    EXPECT_NE(first, second);

    const std::vector<Json> lines = LogLines(logFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["run"], first);
    EXPECT_EQ(lines[1]["run"], first);
    EXPECT_EQ(lines[1]["stage"], "manifest");
    EXPECT_EQ(lines[1]["status"], "INFO");
    EXPECT_EQ(lines[1]["duration_ms"], 17);
    EXPECT_EQ(lines[1]["detail"], "Manifest pobrany.");
    EXPECT_EQ(lines[2]["run"], second);
}

// One refusal case: arrange builds links under a fresh numbered root and returns the folder to
// start in, and message is the exact what() expected.
struct LinkCase {
    const char* name;
    std::function<fs::path(const fs::path& root)> arrange;  // returns the log folder to start in
    const char* message;
};

TEST_F(KorvaneSetupLogTest, SymbolicLinksAreRefused) {
    const LinkCase cases[] = {
        {"link in the folder chain",
         [](const fs::path& root) {
             fs::create_directories(root / "real");
             fs::create_directory_symlink(root / "real", root / "link");
             return root / "link" / "logs";
         },
         kLinkedFolder},
        {"the folder itself is a link",
         [](const fs::path& root) {
             fs::create_directories(root / "real");
             fs::create_directory_symlink(root / "real", root / "link");
             return root / "link";
         },
         kLinkedFolder},
        {"a link hidden behind ..",
         [](const fs::path& root) {
             fs::create_directories(root / "real" / "inner");
             fs::create_directory_symlink(root / "real" / "inner", root / "link");
             // Lexically this is root/logs, but following the link first gives root/real/logs;
             // either way the path passes through a link and must be refused, and real/logs must
             // not be created.
             return root / "link" / ".." / "logs";
         },
         kLinkedFolder},
        {"the log file is a link",
         [](const fs::path& root) {
             fs::create_directories(root / "logs");
             WriteAll(root / "target.txt", "");
             fs::create_symlink(root / "target.txt", root / "logs" / "KorvaneSETUP-install.log");
             return root / "logs";
         },
         kLinkedFile},
        {"the log file is a dangling link",
         [](const fs::path& root) {
             fs::create_directories(root / "logs");
             // The target does not exist; opening through this link would create missing.txt,
             // which the loop checks for afterwards.
             fs::create_symlink(root / "missing.txt", root / "logs" / "KorvaneSETUP-install.log");
             return root / "logs";
         },
         kLinkedFile},
    };
    int index = 0;
    for (const LinkCase& c : cases) {
        // Each case gets its own numbered subfolder, so links made for one case cannot affect the
        // next.
        const fs::path root = root_ / std::to_string(index++);
        fs::create_directories(root);
        const fs::path folder = c.arrange(root);

        // A run in good order first: a refused start must not leave it in use.
        KorvaneSetupLogContext log(clock_);
        StartKorvaneSetupLog(log, root / "good");
        EXPECT_EQ(ExpectSetupErrorMessage([&] { StartKorvaneSetupLog(log, folder); }), c.message) << c.name;
        EXPECT_FALSE(GetKorvaneSetupLogContext(log).path.has_value()) << c.name;

        // After the refusal this write must not reach the earlier good run: its file still holds
        // only its START line.
        WriteKorvaneSetupLog(log, "manifest", "INFO", "po odmowie");
        EXPECT_EQ(LogLines(root / "good" / "KorvaneSETUP-install.log").size(), 1u) << c.name;
        // No folder was created through a link, the dangling target was not created, and an
        // existing link target was left empty.
        EXPECT_FALSE(fs::exists(root / "real" / "logs")) << c.name;
        EXPECT_FALSE(fs::exists(root / "missing.txt")) << c.name;
        if (fs::exists(root / "target.txt")) {
            EXPECT_EQ(ReadAll(root / "target.txt"), "") << c.name;
        }
    }
}

// The link check also runs on each write, not only at start: swapping the file for a link after
// the start makes the next write throw and leaves the target empty.
TEST_F(KorvaneSetupLogTest, LogFileReplacedByALinkLaterIsRefused) {
    StartKorvaneSetupLog(log_, logs());
    WriteAll(root_ / "target.txt", "");
    fs::remove(logFile());
    fs::create_symlink(root_ / "target.txt", logFile());

    EXPECT_EQ(ExpectSetupErrorMessage([&] { WriteKorvaneSetupLog(log_, "manifest", "INFO"); }), kLinkedFile);
    EXPECT_EQ(ReadAll(root_ / "target.txt"), "");
}

// 2'097'151 bytes stays below the threshold, so the line is appended. 2'097'152 bytes moves the
// whole file to .1 at its exact size, and the write starts a new file holding only the new line.
// So rotation is checked before writing, against a size of at least 2 MiB.
TEST_F(KorvaneSetupLogTest, RotatesOnceTheLogHasReachedTwoMebibytes) {
    struct RotationCase {
        std::uintmax_t size;
        bool rotates;
    };
    for (const RotationCase c : {RotationCase{2'097'151, false}, RotationCase{2'097'152, true}}) {
        const fs::path folder = root_ / std::to_string(c.size);
        KorvaneSetupLogContext log(clock_);
        const fs::path file = StartKorvaneSetupLog(log, folder);
        // Pads the file with zero bytes to the case size; in the appending case only the grown
        // size is compared, since the padding is not valid lines.
        fs::resize_file(file, c.size);

        WriteKorvaneSetupLog(log, "manifest", "INFO", "po obrocie");
        const fs::path older = fs::path(file) += ".1";
        EXPECT_EQ(fs::exists(older), c.rotates) << c.size;
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(older), c.size);
            const std::vector<Json> lines = LogLines(file);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0]["detail"], "po obrocie");
        } else {
            EXPECT_GT(fs::file_size(file), c.size);
        }
    }
}

// Each round overwrites the current file, pads it to the threshold and writes, which forces a
// rotation. Generations shift from .1 to .2 to .3, so after four rounds round-1 has fallen off and
// no .4 exists.
TEST_F(KorvaneSetupLogTest, FourthRotationDropsTheOldestGeneration) {
    const fs::path file = StartKorvaneSetupLog(log_, logs());
    for (int round = 1; round <= 4; ++round) {
        // The first seven bytes name the round and are read back by head.
        WriteAll(file, "round-" + std::to_string(round) + "\n");
        fs::resize_file(file, kKorvaneSetupLogRotateBytes);
        WriteKorvaneSetupLog(log_, "manifest", "INFO");
    }
    const auto head = [](const fs::path& path) { return ReadAll(path).substr(0, 7); };
    EXPECT_EQ(head(fs::path(file) += ".1"), "round-4");
    EXPECT_EQ(head(fs::path(file) += ".2"), "round-3");
    EXPECT_EQ(head(fs::path(file) += ".3"), "round-2");
    EXPECT_FALSE(fs::exists(fs::path(file) += ".4"));
    EXPECT_EQ(LogLines(file).size(), 1u);
}

// Secrets are matched regardless of case and also when hyphens split them, as the grouped code
// shows. An empty secret is accepted without changing the output. Secrets registered before a
// later start in the same context still apply after it.
TEST_F(KorvaneSetupLogTest, RegisteredSecretsNeverReachTheLog) {
    StartKorvaneSetupLog(log_, logs());
    AddKorvaneSetupSecret(log_, "Hunter2");
    AddKorvaneSetupSecret(log_, "ABCDE12345FGHIJ67890KLMNO");
    AddKorvaneSetupSecret(log_, "");
    WriteKorvaneSetupLog(log_, "school-key", "INFO",
                         "login jan HUNTER2, kod abcde-12345-fghij-67890-klmno, znowu abcde12345fghij67890klmno");

    // A nested operation starts a run of its own; the outer one's secrets stay masked.
    StartKorvaneSetupLog(log_, logs());
    WriteKorvaneSetupLog(log_, "manifest", "INFO", "po powrocie: hunter2");

    // Lower-cased, so no case variant of either secret may appear anywhere in the file, START
    // lines included.
    const std::string raw = AsciiLower(ReadAll(logFile()));
    EXPECT_EQ(raw.find("hunter2"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("abcde"), std::string::npos) << raw;
    const std::vector<Json> lines = LogLines(logFile());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1]["detail"], "login jan [SECRET], kod [SECRET], znowu [SECRET]");
    EXPECT_EQ(lines[3]["detail"], "po powrocie: [SECRET]");
}

// The stage field is written as given even when it contains a secret, while the detail is still
// masked, even inside a word. The status OK, registered as a secret here, also stays in the status
// field. The four lines are the installation START, then the step's START, INFO and OK.
TEST_F(KorvaneSetupLogTest, StageNamesAreSystemTextAndStayUnmasked) {
    StartKorvaneSetupLog(log_, logs());
    AddKorvaneSetupSecret(log_, "tms");  // a short login, part of a program name
    AddKorvaneSetupSecret(log_, "OK");
    InvokeKorvaneSetupStep(log_, "download-KorvaneTMS", [&] {
        WriteKorvaneSetupLog(log_, "download-KorvaneTMS", "INFO", "login tms, pakiet KorvaneTMS");
    });
    const std::vector<Json> lines = LogLines(logFile());
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i]["stage"], "download-KorvaneTMS") << i;
    EXPECT_EQ(lines[1]["status"], "START");
    EXPECT_EQ(lines[3]["status"], "OK");
    EXPECT_EQ(lines[2]["detail"], "login [SECRET], pakiet Korvane[SECRET]");
}

// With a progress path but no started log, writes only update the progress file. It holds the last
// stage and status plus a map of each step's status, without a line ending.
TEST_F(KorvaneSetupLogTest, WithoutLogRunOnlyTheProgressFileIsWritten) {
    SetKorvaneSetupProgressPath(log_, progressFile());
    WriteKorvaneSetupLog(log_, "manifest", "START");
    EXPECT_EQ(ReadAll(progressFile()), R"({"stage":"manifest","status":"START","steps":{"manifest":"START"}})");
    EXPECT_FALSE(fs::exists(logFile()));

    // Setting the path again forgets the steps.
    SetKorvaneSetupProgressPath(log_, progressFile());
    WriteKorvaneSetupLog(log_, "database", "OK");
    EXPECT_EQ(ReadAll(progressFile()), R"({"stage":"database","status":"OK","steps":{"database":"OK"}})");
}

// All four lines reach the log, but the progress file keeps database at ERROR. Here the later INFO
// line for database leaves it unchanged, and cleanup-staging never enters the steps map. The
// installation START appears because the progress path was set before the start.
TEST_F(KorvaneSetupLogTest, LoggedButHiddenFromProgress) {
    SetKorvaneSetupProgressPath(log_, progressFile());
    StartKorvaneSetupLog(log_, logs());
    WriteKorvaneSetupLog(log_, "database", "ERROR", "blad");
    WriteKorvaneSetupLog(log_, "cleanup-staging", "OK");
    WriteKorvaneSetupLog(log_, "database", "INFO", "uwaga");
    EXPECT_EQ(ReadAll(progressFile()),
              R"({"stage":"database","status":"ERROR","steps":{"installation":"START","database":"ERROR"}})");
    EXPECT_EQ(LogLines(logFile()).size(), 4u);
}

// START carries duration 0 and OK carries the fake clock's elapsed time: advancing 1234 ms moves
// the seconds from 02.1234567 to 03.3574567, in units of 100 ns. Three steps plus the installation
// START give seven lines, and the steps map lists each step once with its final status in
// first-seen order.
TEST_F(KorvaneSetupLogTest, StepReportsStartAndOkWithElapsedTime) {
    SetKorvaneSetupProgressPath(log_, progressFile());
    StartKorvaneSetupLog(log_, logs());
    const int value = InvokeKorvaneSetupStep(log_, "manifest", [&] {
        clock_.Advance(1234ms);
        return 42;
    });
    EXPECT_EQ(value, 42);

    // Results that can only be moved pass through, and so do steps without one.
    auto owned = InvokeKorvaneSetupStep(log_, "verify-KorvaneSRV", [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);
    bool ran = false;
    InvokeKorvaneSetupStep(log_, "shortcuts", [&] { ran = true; });
    EXPECT_TRUE(ran);

    const std::vector<Json> lines = LogLines(logFile());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1]["stage"], "manifest");
    EXPECT_EQ(lines[1]["status"], "START");
    EXPECT_EQ(lines[1]["duration_ms"], 0);
    EXPECT_EQ(lines[2]["status"], "OK");
    EXPECT_EQ(lines[2]["duration_ms"], 1234);
    EXPECT_EQ(lines[2]["detail"], "");
    EXPECT_EQ(lines[2]["time"], "2026-10-10T08:15:03.3574567+02:00");
    EXPECT_EQ(lines[6]["stage"], "shortcuts");
    EXPECT_EQ(lines[6]["status"], "OK");
    EXPECT_EQ(ReadAll(progressFile()),
              R"({"stage":"shortcuts","status":"OK","steps":{"installation":"START","manifest":"OK",)"
              R"("verify-KorvaneSRV":"OK","shortcuts":"OK"}})");
}

// One failing-step case: raise throws, records the address of the object in flight and, for a
// SetupError, the position it recorded. expectedPrefix is the type name the ERROR detail begins
// with, and it also names the case's folder.
struct StepErrorCase {
    const char* name;
    std::function<void(const void*& thrown, std::string& where)> raise;
    std::string expectedPrefix;  // the position is added for errors that record one
    std::string message;
};

TEST_F(KorvaneSetupLogTest, FailingStepPassesOnTheSameErrorAndLogsIt) {
    // Turns an error value into a thrower that copies it, records the address of the thrown copy
    // and rethrows with throw; so the test can check that the step passes on that same object and
    // does not wrap it.
    const auto raiseSetup = [](auto error) {
        return [error](const void*& thrown, std::string& where) {
            try {
                throw decltype(error)(error);
            } catch (SetupError& raised) {
                thrown = &raised;
                where = "test_KorvaneSetupLog.cpp:" + std::to_string(raised.Where().line());
                throw;
            }
        };
    };
    const StepErrorCase cases[] = {
        {"engine error with data",
         raiseSetup(SetupError("Niezgodny SHA-256 lub rozmiar paczki.").With("setup_retry", "not_submitted")),
         "SetupError", "Niezgodny SHA-256 lub rozmiar paczki."},
        {"derived kind", raiseSetup(ESetupUpdateAvailable("Dostepna jest nowsza wersja instalatora.")),
         "ESetupUpdateAvailable", "Dostepna jest nowsza wersja instalatora."},
        {"other exception",
         [](const void*& thrown, std::string&) {
             try {
                 throw std::runtime_error("boom");
             } catch (std::runtime_error& raised) {
                 thrown = &raised;
                 throw;
             }
         },
         "std::runtime_error", "boom"},
    };
    for (const StepErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder, clock and context per case keeps each case's log and progress file
        // separate.
        const fs::path folder = root_ / c.expectedPrefix;
        test::FakeLogClock clock;
        KorvaneSetupLogContext log(clock);
        SetKorvaneSetupProgressPath(log, folder / "progress.json");
        const fs::path file = StartKorvaneSetupLog(log, folder);

        const void* thrown = nullptr;
        std::string where;
        try {
            InvokeKorvaneSetupStep(log, "database", [&] {
                clock.Advance(250ms);
                c.raise(thrown, where);
            });
            ADD_FAILURE() << "no error";
        } catch (const std::exception& received) {
            // Address identity proves the step rethrew the original object rather than a copy or a
            // new exception.
            EXPECT_EQ(static_cast<const void*>(&received), thrown);
            EXPECT_STREQ(received.what(), c.message.c_str());
            // Only the plain SetupError case was given data; the derived kind is also a SetupError
            // but carries none, so the prefix restricts the data check.
            if (const auto* engine = dynamic_cast<const SetupError*>(&received);
                engine && c.expectedPrefix == "SetupError") {
                EXPECT_EQ(engine->Data(), Json({{"setup_retry", "not_submitted"}}));
            }
        }

        const std::vector<Json> lines = LogLines(file);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1]["status"], "START");
        EXPECT_EQ(lines[2]["stage"], "database");
        EXPECT_EQ(lines[2]["status"], "ERROR");
        EXPECT_EQ(lines[2]["duration_ms"], 250);
        // For the engine case this is "SetupError; test_KorvaneSetupLog.cpp:<line>; " followed by
        // the message.
        EXPECT_EQ(lines[2]["detail"], c.expectedPrefix + "; " + where + "; " + c.message);
        EXPECT_EQ(ReadAll(folder / "progress.json"),
                  R"({"stage":"database","status":"ERROR","steps":{"installation":"START","database":"ERROR"}})");
    }
}

TEST_F(KorvaneSetupLogTest, FailuresOfLogAndProgressNeverHideTheStepError) {
    // The progress file lies in a place that cannot exist; the log folder
    // is replaced by a file while the step runs, so the ERROR line fails too.
    WriteAll(root_ / "plik", "not a folder");
    SetKorvaneSetupProgressPath(log_, root_ / "plik" / "progress.json");
    StartKorvaneSetupLog(log_, logs());

    const void* thrown = nullptr;
    try {
        // Inside the step the log folder becomes a file, so the ERROR line cannot be written
        // either; the step must still rethrow the original error with its data.
        InvokeKorvaneSetupStep(log_, "database", [&] {
            fs::remove_all(logs());
            WriteAll(logs(), "now a file");
            try {
                throw SetupError("Nie udalo sie przygotowac bazy danych.").With("setup_retry", "unknown");
            } catch (SetupError& raised) {
                thrown = &raised;
                throw;
            }
        });
        ADD_FAILURE() << "no error";
    } catch (const SetupError& received) {
        EXPECT_EQ(static_cast<const void*>(&received), thrown);
        EXPECT_STREQ(received.what(), "Nie udalo sie przygotowac bazy danych.");
        EXPECT_EQ(received.Data()["setup_retry"], "unknown");
    }

    // An ordinary write, by contrast, reports its failure.
    EXPECT_THROW(WriteKorvaneSetupLog(log_, "manifest", "INFO"), SetupError);
}

// Here only the progress file fails. The START and ERROR lines both reach the log, so a failed
// progress write stops neither log line.
TEST_F(KorvaneSetupLogTest, ProgressFailureAloneLeavesTheLogComplete) {
    WriteAll(root_ / "plik", "not a folder");
    SetKorvaneSetupProgressPath(log_, root_ / "plik" / "progress.json");
    // The start succeeds even though its progress update cannot be written.
    StartKorvaneSetupLog(log_, logs());
    EXPECT_THROW(InvokeKorvaneSetupStep(log_, "database",
                                        [] { throw SetupError("Nie udalo sie przygotowac bazy danych."); }),
                 SetupError);
    const std::vector<Json> lines = LogLines(logFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["status"], "ERROR");
}

}  // namespace
}  // namespace korvane
