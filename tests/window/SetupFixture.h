/*
 * Builds a TSetupController for tests and gives helpers that walk it through key resolution and
 * login. TFakeTasks runs work at once or queues it, and TFakePrompts records each question and
 * returns scripted answers. Backend() returns a TSetupBackend whose lambdas capture the fixture:
 * they record every call into its vectors and answer from fields that a test may change before
 * acting (resolution, inspection, computer, tunnel, run, onyx, update). SetUp runs FormCreate and
 * PrepareStartup before any test step, and the helpers only press the controller's own handlers.
 */
#pragma once
// A setup window controller with recording stand-ins for the thread pool,
// the dialogs and the backend, and the steps that lead it through a login.
#include "common/Json.h"
#include "window/uSetupController.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

// Runs work at once, or keeps it until RunPending when `defer` is set.
class TFakeTasks : public TSetupTasks {
public:
    bool defer = false;
    std::vector<std::function<void()>> pending;
    // With defer set, a test can look at the controller while work is still waiting, then release
    // it with RunPending.
    void Run(std::function<void()> work) override {
        if (defer) {
            pending.push_back(std::move(work));
        } else {
            work();
        }
    }
    // Applies at once, so results sent back to the window land before Run returns.
    void Sync(std::function<void()> apply) override { apply(); }
    void RunPending() {
        // Moving the queue out first means work that a step queues while running goes into a fresh
        // pending list. It is not added to the vector being walked, and it waits for the next
        // RunPending.
        auto work = std::move(pending);
        pending.clear();
        for (auto& step : work) step();
    }
};

class TFakePrompts : public TSetupPrompts {
public:
    std::vector<std::string> asked;
    // Answers are taken from the front in order. Once the queue is empty, every further question
    // gets fallback.
    std::deque<TAnswer> answers;  // then `fallback`
    TAnswer fallback = TAnswer::Yes;
    bool approve = true;
    int approvals = 0;
    bool lastRestore = false;
    std::vector<std::string> closeQuestions, databaseQuestions;
    std::string databasePassword = "root-secret";
    std::optional<std::string> restoreSelection;
    std::string copied;
    int terminated = 0, onyxOpened = 0;

    // Only the question text is kept. Its second and third parameters play no part in the answer.
    TAnswer Ask(const std::string& text, bool, TAnswer) override {
        asked.push_back(text);
        if (answers.empty()) return fallback;
        const TAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool ClosePrograms(const std::string& message) override {
        closeQuestions.push_back(message);
        return true;
    }
    // Each call is counted and its restore flag kept, even when approve is false and the call
    // refuses.
    bool ApproveUpgrade(const std::string&, const std::string& rspo, SecretText& authentication, bool restore) override {
        ++approvals;
        lastRestore = restore;
        if (!approve) return false;
        // With approval, a school_upgrade member is written into the authentication JSON. It holds
        // the RSPO passed in and a fixed password, just as the approval dialog would add it.
        auto auth = TryParseJson(authentication.View());
        (*auth)["school_upgrade"] = {{"rspo", rspo}, {"password", "qxv"}};
        authentication = SecretText(WriteJson(*auth));
        return true;
    }
    // Each question is recorded, and the answer is a fresh copy of databasePassword, so a test can
    // change it between questions.
    SecretText DatabasePassword(const std::string& message) override {
        databaseQuestions.push_back(message);
        return SecretText::Copy(databasePassword);
    }
    // An empty optional means no restore was chosen.
    std::optional<std::string> ChooseRestore(const std::string&) override { return restoreSelection; }
    void OpenOnyx() override { ++onyxOpened; }
    void CopyToClipboard(const std::string& text) override { copied = text; }
    void Terminate() override { ++terminated; }
};

// One recorded runInstallation request, with the secret texts copied into plain strings for
// comparison.
struct TRunCall {
    std::string code, channel, components, auth;
    std::int64_t replaceServer = 0;
};

// Resolve uses kKey25 when no key is given.
inline constexpr const char* kKey25 = "ABCDE-FGHIJ-KLMNO-PQRST-UVW12";
inline constexpr const char* kKey40 = "0123456789ABCDEF0123456789ABCDEF01234567";

inline Json Release(std::string version = "0.9.9") {
    return {{"version", version}, {"channel", "stable"}, {"school_office", true}, {"profile", "full"}};
}

inline Json AllComponents() {
    return Json::array({"KorvaneSRV", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB", "KorvaneBRD",
                        "KorvaneTMS", "KorvaneSAL"});
}

// An inspection answer of the central installer API.
inline Json Inspection(std::string mode, Json extra = Json::object()) {
    // Members of extra replace or add to the default answer. That is how tests change one field,
    // such as the release or the components.
    Json answer = {{"ok", true},         {"school_name", "Szkoła Podstawowa nr 12"}, {"rspo", "123456"},
                   {"installation_mode", mode}, {"release", Release()},               {"components", AllComponents()}};
    for (auto& [name, value] : extra.items()) answer[name] = value;
    return answer;
}

class SetupFixture : public ::testing::Test {
public:
    TFakeTasks tasks;
    TFakePrompts prompts;
    std::vector<std::pair<std::string, std::string>> resolveCalls;  // key, credentials
    std::vector<TRunCall> runs;
    std::vector<std::string> launched;
    std::vector<std::pair<std::string, std::string>> startupLog;
    int developerLoginReads = 0;
    platform::ManualClock clock;
    // The answers of the stand-in backend.
    Json resolution = {{"ok", true}, {"authentication_mode", "first"}, {"installation_mode", "first_install"}};
    Json inspection = Inspection("first_install");
    TCheckResult computer{true, "Windows 64-bit: potwierdzony."};
    TCheckResult tunnel{true, "Połączenie z prywatnym VPS: dostępne."};
    std::function<std::string(const TRunCall&, const InstallationCallbacks&)> run;
    std::vector<TRunCall> onyxRuns;
    // By default the check after an installation reports nothing available.
    std::function<std::string(const TRunCall&)> onyx = [](const TRunCall&) {
        return WriteJson({{"ok", true}, {"result", {{"available", false}, {"items", Json::array()}}}});
    };
    std::function<TInstallerUpdate(const std::string&)> update = [](const std::string&) {
        return TInstallerUpdate{false, ""};
    };
    std::unique_ptr<TSetupController> controller;

    TSetupBackend Backend() {
        TSetupBackend backend;
        backend.resolveAccess = [this](const SecretText& key, const SecretText& credentials) {
            resolveCalls.emplace_back(key.View(), credentials.View());
            // Empty credentials mean the key-only step and get resolution. Any credentials get
            // inspection, so Login sets inspection before pressing the button.
            return ParseAccessAnswer(credentials.Empty() ? resolution : inspection);
        };
        backend.updateInstaller = [this](const std::string& channel) { return update(channel); };
        backend.checkComputer = [this](const std::string&, const ReleaseCheck&) { return computer; };
        backend.checkTunnel = [this](const TTunnelProbe&) { return tunnel; };
        backend.runInstallation = [this](const InstallationRequest& request, const InstallationCallbacks& callbacks) {
            // The ONYX check that follows every finished installation has its own record.
            if (request.components == "@onyx-update") {
                onyxRuns.push_back({std::string(request.code.View()), request.channel, request.components,
                                    std::string(request.auth.View()), request.replaceServer});
                return ParseInstallAnswer(onyx(onyxRuns.back()));
            }
            runs.push_back({std::string(request.code.View()), request.channel, request.components,
                            std::string(request.auth.View()), request.replaceServer});
            // The stand-in answers as text, read the way a worker's answer is.
            if (run) return ParseInstallAnswer(run(runs.back(), callbacks));
            return ParseInstallAnswer(WriteJson({{"ok", true}, {"result", {{"version", "0.9.9"}}}}));
        };
        // The remaining hooks answer fixed values, and launch records the program and its first
        // argument only.
        backend.salReceiptExists = [] { return false; };
        backend.developerLogin = [this] {
            ++developerLoginReads;
            return std::optional<std::pair<std::string, SecretText>>();
        };
        backend.fileExists = [](const std::filesystem::path&) { return true; };
        backend.salStationNamed = [] { return true; };
        backend.launch = [this](const std::filesystem::path& program, const std::vector<std::string>& args) {
            launched.push_back(program.string() + (args.empty() ? "" : " " + args.front()));
            return true;
        };
        backend.startupLogPath = [] { return std::filesystem::path("/logs/KorvaneSETUP-startup.log"); };
        backend.writeStartupLog = [this](std::string_view stage, std::string_view detail) {
            startupLog.emplace_back(stage, detail);
        };
        backend.clock = &clock;
        backend.platformAddress = "https://platforma.korvane.pl";
        return backend;
    }

    void SetUp() override {
        controller = std::make_unique<TSetupController>(Backend(), tasks, prompts);
        // FormCreate comes first because it gives the controller its build identity and channel.
        // PrepareStartup then runs the start-up steps.
        controller->FormCreate("0.9.9 — build 17", "stable");
        controller->PrepareStartup();
        // The walks begin after the start-up maintenance; its own tests clear this.
        controller->State().FStartupMaintenanceDone = true;
    }

    TSetupController& C() { return *controller; }
    const TSetupView& V() { return controller->View(); }
    const TSetupState& S() { return controller->State(); }

    // Key resolution (pastes the key and presses the main button).
    void Resolve(const std::string& key = kKey25) {
        C().CodeChange(key);
        C().InstallButtonClick();
    }
    // A full login with the given inspection answer.
    void Login(const Json& answer, const std::string& login = "admin@szkola.pl", const std::string& secret = "1234") {
        // The key is resolved only while no resolved code exists, so calling Login a second time
        // does not resolve the key again.
        if (S().FResolvedCode.empty()) Resolve();
        inspection = answer;
        C().LoginChange(login);
        C().SecretChange(SecretText::Copy(secret));
        C().InstallButtonClick();
    }
    // A station login by a teacher.
    void TeacherLogin(Json extra = Json::object()) {
        // resolution must be changed before Resolve, because resolveAccess reads it at the moment
        // the button is pressed.
        resolution = {{"ok", true}, {"authentication_mode", "teacher"}, {"installation_mode", "components"}};
        Resolve();
        Login(Inspection("components", extra), "anna.nowak", "haslo");
    }
    // Ticks the lines of these program ids.
    void Tick(std::initializer_list<std::string_view> ids) {
        // Matches ids against the current list and ticks each matching line by its index. An id
        // with no line is ignored.
        const auto& items = V().programList.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            for (auto id : ids) {
                if (items[i].id == id) C().ProgramsClickCheck(static_cast<int>(i), true);
            }
        }
    }
    std::string Memo() { return V().memo.Text(); }
};

}  // namespace korvane::test
