// Real worker runs: the built installer as worker host, plain and through
// the elevation broker, with the protected request and answer.
#include "common/Errors.h"
#include "common/Json.h"
#include "platform/Elevation.h"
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
        setenv("KORVANE_ELEVATOR", copy.c_str(), 1);
    }
    // Work folders left in the temporary folder.
    std::vector<fs::path> WorkFolders() {
        std::vector<fs::path> left;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root.Path() / "Temp", ec)) {
            if (entry.path().filename().string().starts_with("KorvaneSETUP-")) left.push_back(entry.path());
        }
        return left;
    }
};

TEST_F(WorkerRuns, PlainRunAnswersThroughTheProtectedResult) {
    std::string translatedFrom;
    InstallationCallbacks callbacks;
    callbacks.translate = [&](const std::string& error, const std::string& apiCode) {
        translatedFrom = error + "|" + apiCode;
        return "Przetłumaczone: " + error;
    };
    const std::string text = RunInstallationWorker("KOD-SZKOLY", "stable", "@upgrade",
                                                   "{\"mode\":\"first\",\"email\":\"a@b.pl\",\"pin\":\"1234\"}", 0,
                                                   callbacks);
    auto answer = TryParseJson(text);
    ASSERT_TRUE(answer && answer->is_object()) << text;
    EXPECT_FALSE((*answer)["ok"].get<bool>());
    EXPECT_EQ((*answer)["retry_state"], "not_started");
    EXPECT_EQ((*answer)["api_code"], "");
    EXPECT_TRUE(JsonString(*answer, "error").starts_with("Przetłumaczone: Ta kompilacja instalatora nie zawiera operacji"))
        << text;
    EXPECT_TRUE(translatedFrom.ends_with("|"));
    EXPECT_TRUE(WorkFolders().empty()) << "the work folder is removed after the answer";

    const std::string log = Read(StartupLogPath());
    EXPECT_NE(log.find("stage=worker-launch CreateProcess-native; executable="), std::string::npos) << log;
    EXPECT_NE(log.find("stage=worker-started CreateProcess-native"), std::string::npos);
    EXPECT_NE(log.find("stage=installation-worker-exit exit_code=0; result_exists=True"), std::string::npos);
}

TEST_F(WorkerRuns, ElevatedRunThroughAnAcceptingElevator) {
    if (geteuid() != 0) GTEST_SKIP() << "an ordinary user elevates only an installer that only root can change";
    UseElevator("elevator-accept.sh");
    const std::string text = RunInstallationWorker("KOD", "stable", "", "", 0, {});
    auto answer = TryParseJson(text);
    ASSERT_TRUE(answer) << text;
    EXPECT_FALSE((*answer)["ok"].get<bool>());
    const std::string log = Read(StartupLogPath());
    EXPECT_NE(log.find("stage=worker-launch CreateProcess-native-UAC-broker"), std::string::npos) << log;
    EXPECT_NE(log.find("stage=native-uac-broker bits=64"), std::string::npos) << log;
    EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(WorkerRuns, DeclinedElevationIsWorkerNotStartedAndLeavesNoConfirmation) {
    UseElevator("elevator-decline.sh");
    try {
        RunInstallationWorker("KOD", "stable", "", "", 0, {});
        FAIL() << "a declined elevation started a worker";
    } catch (const ESetupWorkerNotStarted& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.starts_with("Nie uruchomiono procesu instalatora. Nie uzyskano zgody administratora."))
            << message;
        EXPECT_NE(message.find("\r\nTen krok nie zużył kodu ani nie rozpoczął instalacji. Log: " +
                               StartupLogPath().string()),
                  std::string::npos);
    }
    for (const auto& folder : WorkFolders()) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("launch-")) << entry.path();
        }
    }
    EXPECT_NE(Read(StartupLogPath()).find("stage=worker-not-started SetupError: Nie uzyskano zgody administratora."), std::string::npos);
}

TEST_F(WorkerRuns, MissingWorkerExecutableIsWorkerNotStarted) {
    SetWorkerExecutable(root.Path() / "missing.exe");
    try {
        RunInstallationWorker("", "stable", "@upgrade", "", 0, {});
        FAIL();
    } catch (const ESetupWorkerNotStarted& error) {
        EXPECT_NE(std::string(error.what()).find("Brak programu systemowego: "), std::string::npos);
    }
}

TEST_F(WorkerRuns, ProgressPassedOnOnlyWhenSmallAndChanged) {
    setenv("KORVANE_TEST_INSTALLER", test::InstallerExecutable().c_str(), 1);
    const fs::path acks = root.Path() / "progress-acks";
    fs::create_directories(acks);
    setenv("KORVANE_TEST_PROGRESS_ACKS", acks.c_str(), 1);
    SetWorkerExecutable(test::SourceDir() / "tests" / "fixtures" / "progress-worker.sh");
    std::vector<std::string> seen;
    InstallationCallbacks callbacks;
    callbacks.progress = [&](const std::string& text) {
        seen.push_back(text);
        std::ofstream(acks / ("ack-" + std::to_string(seen.size())));
    };
    RunInstallationWorker("", "stable", "@upgrade", "", 0, callbacks);
    unsetenv("KORVANE_TEST_PROGRESS_ACKS");
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"stage\":\"download\",\"status\":\"running\",\"steps\":[]}",
                                              "{\"stage\":\"verify\",\"status\":\"running\",\"steps\":[]}"}));
}

TEST_F(WorkerRuns, ReleaseRunRefusesAnUnknownChannelBeforeAnyFolder) {
    try {
        InspectRelease("Stable", "", false);
        FAIL();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nieznany kanał wydania.");
    }
    EXPECT_TRUE(WorkFolders().empty());
    EXPECT_FALSE(fs::exists(StartupLogPath()));
}

TEST_F(WorkerRuns, ReleaseRunFailureCarriesTheLogPath) {
    // The central platform's names lead to a closed loopback port: nothing
    // leaves the machine, and the download fails.
    const fs::path config = root.Path() / "net-config.json";
    std::ofstream(config) << "{\"connect_to\":[\"platforma.korvane.pl:443:127.0.0.1:9\","
                             "\"pobieranie.korvane.pl:443:127.0.0.1:9\"],\"ca_file\":\"/dev/null\"}";
    setenv("KORVANE_NET_CONFIG", config.c_str(), 1);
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
    fs::path previousDirectory = fs::current_path();

    fs::path acks = root.Path() / "progress-acks";

    void SetUp() override {
        SetWorkerExecutable(KORVANE_FAKE_ENGINE_WORKER);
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
    std::string Run(const std::string& components, std::vector<std::string>& progress) {
        InstallationCallbacks callbacks;
        callbacks.progress = [&](const std::string& text) {
            progress.push_back(text);
            std::ofstream(acks / ("ack-" + std::to_string(progress.size())));
        };
        callbacks.translate = [](const std::string& error, const std::string& apiCode) {
            return apiCode == "INSTALL_SESSION" ? "Sesja instalacji wygasła." : error;
        };
        return RunInstallationWorker("ABCDE-12345-FGHIJ-67890-KLMNO", "stable", components,
                                     "{\"mode\":\"first\",\"email\":\"a@b.pl\",\"pin\":\"98765\"}", 0, callbacks);
    }
};

TEST_F(EngineRuns, SuccessCarriesResultProgressAndLog) {
    std::vector<std::string> progress;
    auto answer = TryParseJson(Run("@upgrade", progress));
    ASSERT_TRUE(answer);
    EXPECT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
    EXPECT_EQ((*answer)["result"]["message"], "Zainstalowano.");
    EXPECT_EQ((*answer)["result"]["code_seen"], "ABCDE-12345-FGHIJ-67890-KLMNO");
    ASSERT_TRUE(answer->contains("log_path"));
    EXPECT_EQ(JsonString(*answer, "log_run").size(), 32u);

    ASSERT_FALSE(progress.empty());
    auto running = TryParseJson(progress.front());
    ASSERT_TRUE(running) << progress.front();
    EXPECT_EQ(WriteJson((*running)["steps"]).find("download-KorvaneADM") != std::string::npos, true) << progress.front();

    const std::string log = Read(JsonString(*answer, "log_path"));
    EXPECT_NE(log.find("download-KorvaneADM"), std::string::npos);
    EXPECT_EQ(log.find("98765"), std::string::npos) << "the PIN reached the stage log";
    EXPECT_EQ(log.find("ABCDE-12345"), std::string::npos) << "the key reached the stage log";
}

TEST_F(EngineRuns, FailureCarriesRetryStateApiCodeAndTranslation) {
    std::vector<std::string> progress;
    auto answer = TryParseJson(Run("@fail", progress));
    ASSERT_TRUE(answer);
    EXPECT_FALSE((*answer)["ok"].get<bool>());
    EXPECT_EQ((*answer)["retry_state"], "accepted");
    EXPECT_EQ((*answer)["api_code"], "INSTALL_SESSION");
    EXPECT_EQ((*answer)["error"], "Sesja instalacji wygasła.");
    EXPECT_TRUE(answer->contains("log_path"));
    const std::string log = Read(JsonString(*answer, "log_path"));
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvane
