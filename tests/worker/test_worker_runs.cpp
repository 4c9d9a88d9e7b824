// Real worker runs: the built installer as worker host, plain and through
// the elevation broker, with the protected request and answer.
#include "backend/uInstallerCodes.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "platform/Elevation.h"
#include "platform/KnownFolders.h"
#include "tests/support/TempRoot.h"
#include "worker/uSetupInstallRun.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupReleaseRun.h"
#include "worker/uSetupStartupLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own temporary root. SetUp and TearDown both clear KORVANE_ELEVATOR, so a run
// only goes through the elevation broker when a test opts in.
class WorkerRuns : public testing::Test {
protected:
    test::TempRoot root;

    void SetUp() override {
        SetWorkerExecutable(test::InstallerExecutable());
        unsetenv("KORVANE_ELEVATOR");
    }
    void TearDown() override {
        SetWorkerExecutable({});
        unsetenv("KORVANE_ELEVATOR");
    }
    // A copy in the test's own root: root takes an elevator only from a place
    // nobody else can change, wherever the sources were checked out.
    void UseElevator(const char* fixture) {
        const fs::path copy = root.Path() / fixture;
        fs::copy_file(test::SourceDir() / "tests" / "fixtures" / fixture, copy, fs::copy_options::overwrite_existing);
        // The last argument 1 overwrites any elevator set earlier in the same test.
        setenv("KORVANE_ELEVATOR", copy.c_str(), 1);
    }
    // Work folders left in the temporary folder.
    std::vector<fs::path> WorkFolders() {
        std::vector<fs::path> left;
        // A missing Temp folder counts as no leftovers instead of throwing.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root.Path() / "Temp", ec)) {
            // Matches any folder with the KorvaneSETUP- prefix, so a leftover from any kind of run
            // counts.
            if (entry.path().filename().string().starts_with("KorvaneSETUP-")) left.push_back(entry.path());
        }
        return left;
    }
};

InstallationRequest Request(std::string code, std::string components, std::string auth = "") {
    // Fills the request in field order: the code and auth text are wrapped as SecretText, the
    // channel is fixed at "stable" with 0 next, and the components sit between them. Auth defaults
    // to empty.
    return {SecretText(std::move(code)), "stable", 0, std::move(components), SecretText(std::move(auth))};
}

TEST_F(WorkerRuns, PlainRunAnswersThroughTheProtectedResult) {
    const InstallAnswer answer = RunInstallationWorker(
        Request("KOD-SZKOLY", "@upgrade", R"({"mode":"first","email":"a@b.pl","pin":"1234"})"), {});
    ASSERT_FALSE(answer.result.Ok());
    // The refusal comes before anything starts, so the retry state is not_started and no API code
    // is given.
    EXPECT_EQ(answer.result.Error().retryState, "not_started");
    EXPECT_EQ(answer.result.Error().apiCode, "");
    // An upgrade where no school server was installed: the engine's own refusal.
    EXPECT_TRUE(answer.result.Error().message.starts_with("Najpierw wznow i zakoncz instalacje serwera szkoly."))
        << answer.result.Error().message;
    EXPECT_TRUE(WorkFolders().empty()) << "the work folder is removed after the answer";

    const std::string log = Read(StartupLogPath());
    EXPECT_NE(log.find("stage=worker-launch CreateProcess-native; executable="), std::string::npos) << log;
    EXPECT_NE(log.find("stage=worker-started CreateProcess-native"), std::string::npos);
    // The worker exits with code 0 and leaves a result file even though its answer is a failure,
    // so exit code and answer are separate.
    EXPECT_NE(log.find("stage=installation-worker-exit exit_code=0; result_exists=True"), std::string::npos);
}

// A program list reaches the workstation installation through the worker
// host: its refusals come back, none of them a missing operation.
TEST_F(WorkerRuns, ProgramListReachesTheWorkstationInstallation) {
    // Each case pairs a component list and code with the exact refusal message expected back.
    const struct {
        const char* components;
        const char* code;
        const char* message;
    } cases[] = {
        {"KorvaneTCR,KorvaneSRV", "ABCDE-12345-FGHIJ-67890-KLMNO",
         "Wybierz programy stanowiska: ADM, DIR, LIB, TCR, BRD, TMS lub SAL."},
        {"KorvaneTCR,,KorvaneLIB", "KOD-SZKOLY", "Wklej staly klucz z listy programow szkoly."},
    };
    for (const auto& c : cases) {
        // Tags any failure with the list that caused it.
        SCOPED_TRACE(c.components);
        const InstallAnswer answer =
            RunInstallationWorker(Request(c.code, c.components, R"({"mode":"teacher","login":"n","password":"p"})"), {});
        // ASSERT inside the loop ends the whole test at the first case that succeeds.
        ASSERT_FALSE(answer.result.Ok());
        EXPECT_EQ(answer.result.Error().message, c.message);
    }
    EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(WorkerRuns, ElevatedRunThroughAnAcceptingElevator) {
    // Without root this run would not be elevated, so there is nothing to check.
    if (geteuid() != 0) GTEST_SKIP() << "an ordinary user elevates only an installer that only root can change";
    UseElevator("elevator-accept.sh");
    // Empty components and default auth are enough here, because only the launch path is checked.
    const InstallAnswer answer = RunInstallationWorker(Request("KOD", ""), {});
    EXPECT_FALSE(answer.result.Ok());
    const std::string log = Read(StartupLogPath());
    EXPECT_NE(log.find("stage=worker-launch CreateProcess-native-UAC-broker"), std::string::npos) << log;
    // The broker stage reports the worker's bitness.
    EXPECT_NE(log.find("stage=native-uac-broker bits=64"), std::string::npos) << log;
    EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(WorkerRuns, DeclinedElevationIsWorkerNotStartedAndLeavesNoConfirmation) {
    UseElevator("elevator-decline.sh");
    try {
        RunInstallationWorker(Request("KOD", ""), {});
        // Reached only if the call returned instead of throwing.
        FAIL() << "a declined elevation started a worker";
    } catch (const ESetupWorkerNotStarted& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.starts_with("Nie uruchomiono procesu instalatora. Nie uzyskano zgody administratora."))
            << message;
        // The log path follows a CRLF at the end of the message.
        EXPECT_NE(message.find("\r\nTen krok nie zużył kodu ani nie rozpoczął instalacji. Log: " +
                               StartupLogPath().string()),
                  std::string::npos);
    }
    // Work folders may remain here; what must be absent is any launch- entry inside them.
    for (const auto& folder : WorkFolders()) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("launch-")) << entry.path();
        }
    }
    // The refusal is also recorded as a worker-not-started stage carrying the SetupError text.
    EXPECT_NE(Read(StartupLogPath()).find("stage=worker-not-started SetupError: Nie uzyskano zgody administratora."), std::string::npos);
}

TEST_F(WorkerRuns, MissingWorkerExecutableIsWorkerNotStarted) {
    SetWorkerExecutable(root.Path() / "missing.exe");
    try {
        RunInstallationWorker(Request("", "@upgrade"), {});
        FAIL();
    } catch (const ESetupWorkerNotStarted& error) {
        EXPECT_NE(std::string(error.what()).find("Brak programu systemowego: "), std::string::npos);
    }
}

// The fixture first leaves a progress file that cannot be read, then one
// over the size bound, then the same small text twice.
TEST_F(WorkerRuns, ProgressPassedOnOnlyWhenReadableSmallAndChanged) {
    // Tells the fixture worker where the real installer is, to hand the run over after its own
    // progress texts.
    setenv("KORVANE_TEST_INSTALLER", test::InstallerExecutable().c_str(), 1);
    const fs::path acks = root.Path() / "progress-acks";
    fs::create_directories(acks);
    // The fixture waits for ack files in this folder before it writes its next progress text.
    setenv("KORVANE_TEST_PROGRESS_ACKS", acks.c_str(), 1);
    SetWorkerExecutable(test::SourceDir() / "tests" / "fixtures" / "progress-worker.sh");
    std::vector<std::string> seen;
    InstallationCallbacks callbacks;
    callbacks.progress = [&](const std::string& text) {
        seen.push_back(text);
        // The temporary stream creates an empty file, ack-1 after the first text, ack-2 after the
        // second, and so on, which lets the fixture continue.
        std::ofstream(acks / ("ack-" + std::to_string(seen.size())));
    };
    const InstallAnswer answer = RunInstallationWorker(Request("", "@upgrade"), callbacks);
    // Cleared before the checks so no later test inherits the ack folder.
    unsetenv("KORVANE_TEST_PROGRESS_ACKS");
    EXPECT_FALSE(answer.result.Ok()) << "the run ends with the worker's own answer";
    EXPECT_TRUE(WorkFolders().empty());
    // The fixture's texts, each once; then at most the engine's own (the
    // upgrade it hands over to refuses and records its interruption).
    ASSERT_GE(seen.size(), 2U);
    // The unreadable and oversized progress files are never passed on, and the repeated text is
    // passed on once.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
              (std::vector<std::string>{"{\"stage\":\"download\",\"status\":\"running\",\"steps\":[]}",
                                        "{\"stage\":\"verify\",\"status\":\"running\",\"steps\":[]}"}));
    for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_TRUE(seen[i].starts_with("{\"stage\":\"installation\"")) << seen[i];
}

TEST_F(WorkerRuns, ReleaseRunRefusesAnUnknownChannelBeforeAnyFolder) {
    try {
        // Channel names are case sensitive: "Stable" is refused while "stable" is accepted.
        InspectRelease("Stable", "", false);
        FAIL();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nieznany kanał wydania.");
    }
    EXPECT_TRUE(WorkFolders().empty());
    // The refusal comes before any startup log line is written.
    EXPECT_FALSE(fs::exists(StartupLogPath()));
}

TEST_F(WorkerRuns, ReleaseRunFailureCarriesTheLogPath) {
    // The central platform's names lead to a closed loopback port: nothing
    // leaves the machine, and the download fails.
    const fs::path config = root.Path() / "net-config.json";
    std::ofstream(config) << "{\"connect_to\":[\"platforma.korvane.pl:443:127.0.0.1:9\","
                             "\"pobieranie.korvane.pl:443:127.0.0.1:9\"],\"ca_file\":\"/dev/null\"}";
    setenv("KORVANE_NET_CONFIG", config.c_str(), 1);
    // The guard's destructor clears the variable on every exit from the test body, including the
    // early return that FAIL makes.
    struct Unset { ~Unset() { unsetenv("KORVANE_NET_CONFIG"); } } unset;
    try {
        InspectRelease("beta", "", false);
        FAIL();
    } catch (const ESetupUpdateAvailable&) {
        FAIL() << "not marked as an installer update";
    } catch (const SetupError& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.ends_with("\r\nLog: " + StartupLogPath().string())) << message;
    }
    EXPECT_TRUE(WorkFolders().empty());
    // The release worker exits with code 1, but its result file still exists and carries the error
    // back.
    EXPECT_NE(Read(StartupLogPath()).find("stage=release-worker-exit exit_code=1; result_exists=True"),
              std::string::npos);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The real script sequence around a test table of operations: progress and
// the protected answer, success and failure with its data, reach this side.
class EngineRuns : public testing::Test {
protected:
    test::TempRoot root;
    // Captured when the fixture is built, before SetUp changes the working directory, so TearDown
    // can restore it.
    fs::path previousDirectory = fs::current_path();

    // Declared after root, so root is already constructed when this path is built from it.
    fs::path acks = root.Path() / "progress-acks";

    void SetUp() override {
        // KORVANE_FAKE_ENGINE_WORKER is a path fixed at build time to the fake engine worker.
        SetWorkerExecutable(KORVANE_FAKE_ENGINE_WORKER);
        // The fake engine runs with the test root as its working directory.
        fs::current_path(root.Path());
        fs::create_directories(acks);
        setenv("KORVANE_TEST_PROGRESS_ACKS", acks.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KORVANE_TEST_PROGRESS_ACKS");
        fs::current_path(previousDirectory);
        SetWorkerExecutable({});
    }

    // The engine's running step waits until its progress has come through.
    InstallAnswer Run(const std::string& components, std::vector<std::string>& progress) {
        InstallationCallbacks callbacks;
        callbacks.progress = [&](const std::string& text) {
            progress.push_back(text);
            // Ack numbers follow the vector's size, so a vector reused across runs keeps the
            // numbers rising and avoids reusing an old ack file.
            std::ofstream(acks / ("ack-" + std::to_string(progress.size())));
        };
        // A key in the standard form and the PIN 98765 are later searched for in the stage log, so
        // neither may appear there.
        return RunInstallationWorker(Request("ABCDE-12345-FGHIJ-67890-KLMNO", components,
                                             R"({"mode":"first","email":"a@b.pl","pin":"98765"})"),
                                     callbacks);
    }
};

TEST_F(EngineRuns, SuccessCarriesResultProgressAndLog) {
    std::vector<std::string> progress;
    const InstallAnswer answer = Run("@upgrade", progress);
    ASSERT_TRUE(answer.result.Ok()) << answer.result.Error().message;
    EXPECT_EQ(answer.result.Value()["message"], "Zainstalowano.");
    EXPECT_EQ(answer.result.Value()["code_seen"], "ABCDE-12345-FGHIJ-67890-KLMNO");
    ASSERT_FALSE(answer.logPath.empty());
    // The log run identifier is expected to be exactly 32 characters.
    EXPECT_EQ(answer.logRun.size(), 32u);

    ASSERT_FALSE(progress.empty());
    auto running = TryParseJson(progress.front());
    ASSERT_TRUE(running) << progress.front();
    // The first progress text already lists the download step for KorvaneADM.
    EXPECT_EQ(WriteJson((*running)["steps"]).find("download-KorvaneADM") != std::string::npos, true) << progress.front();

    const std::string log = Read(answer.logPath);
    EXPECT_NE(log.find("download-KorvaneADM"), std::string::npos);
    EXPECT_EQ(log.find("98765"), std::string::npos) << "the PIN reached the stage log";
    EXPECT_EQ(log.find("ABCDE-12345"), std::string::npos) << "the key reached the stage log";
}

// Every failed answer goes through the installer-code table, whoever
// started the run: a known code gets its sentence, another keeps the error.
TEST_F(EngineRuns, FailureCarriesRetryStateApiCodeAndTranslation) {
    std::vector<std::string> progress;
    // "@fail" selects the fake engine's failure, with retry state accepted and API code
    // SRV_UNAVAILABLE.
    const InstallAnswer answer = Run("@fail", progress);
    ASSERT_FALSE(answer.result.Ok());
    EXPECT_EQ(answer.result.Error().retryState, "accepted");
    EXPECT_EQ(answer.result.Error().apiCode, "SRV_UNAVAILABLE");
    // A known code's message is exactly the table's sentence for that code with an empty second
    // argument.
    EXPECT_EQ(answer.result.Error().message, TranslateInstallerCode("SRV_UNAVAILABLE", ""));
    EXPECT_FALSE(answer.logPath.empty());

    // Reuses the progress vector, so ack numbering continues from the first run.
    const InstallAnswer unknownCode = Run("@fail-unknown-code", progress);
    ASSERT_FALSE(unknownCode.result.Ok());
    EXPECT_EQ(unknownCode.result.Error().apiCode, "INSTALL_SESSION");
    // An unknown code keeps the engine's own error message instead of a translation.
    EXPECT_EQ(unknownCode.result.Error().message, "Rejestracja serwera nie powiodla sie.");
    // Reads the first run's log, which records the failure as an ERROR line.
    const std::string log = Read(answer.logPath);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

// A worker that dies mid-step answers nothing; its work folder (with the
// protected request) does not outlive the run.
TEST_F(EngineRuns, DeadWorkerLeavesNoWorkFolder) {
    std::vector<std::string> progress;
    try {
        // "@die" makes the worker end mid-step without writing an answer.
        Run("@die", progress);
        FAIL() << "a dead worker answered";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Instalator nie zwrócił wyniku. Wznowienie zachowa przygotowaną bazę.");
    }
    // Progress written before the worker died still reached the callback.
    EXPECT_FALSE(progress.empty());
    // Checks the known temporary folder directly for any leftover KorvaneSETUP- folder.
    for (const auto& entry : fs::directory_iterator(platform::GetKnownFolders().temp)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("KorvaneSETUP-")) << entry.path();
    }
}

}  // namespace
}  // namespace korvane
