// The first school server installed for real between two network
// namespaces: the reference central platform (with its WireGuard end) in one,
// the installation in the other, run through the worker host as the window
// runs it. A real database, a real tunnel, the server program as a service,
// the acceptance in both directions; then the same installation killed at
// every stage boundary and resumed. Needs root, ip netns, wg, wireguard-go
// and MariaDB; every service and namespace goes with the test.
#include "common/Json.h"
#include "common/Sha256.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "net/uProfileIni.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "tests/support/Netns.h"
#include "tests/support/ServiceSweep.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Facility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::EndsWith;

constexpr const char* kKey = "KORVANEDEMOSZKOLA2025ABCD";
constexpr const char* kEmail = "sekretariat@demo.korvane.pl";
constexpr const char* kPin = "482913";
constexpr const char* kTeacherLogin = "nauczyciel.demo";  // the demo school's teacher
constexpr const char* kTeacherPassword = "Lekcja-2025";
constexpr const char* kSchoolPassword = "Szkola-Demo-2025";  // the school account that approves upgrades
const std::string kServices[] = {"KorvaneDB", "KorvaneSRV", "WireGuardTunnel$KorvaneSchool"};

std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> split;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) split.push_back(line);
    return split;
}

// Every file under `top` with its content and modification time, so a run
// that rewrites a file with the same bytes shows too.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> Tree(const fs::path& top) {
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[entry.path()] = {Slurp(entry.path()), entry.last_write_time()};
        }
    }
    return files;
}

// The network namespace a process runs in, as /proc names it ("net:[N]").
std::string NetNamespaceOf(const fs::path& procEntry) {
    std::error_code ec;
    return fs::read_symlink(procEntry / "ns/net", ec).string();
}

// The same for a named namespace: read through a process started in it.
std::string NetNamespaceNamed(const std::string& name) {
    const auto id = test::RunCommand({"ip", "netns", "exec", name, "readlink", "/proc/self/ns/net"});
    std::string text = id.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return id.exitCode == 0 ? text : std::string();
}

// Reads the command line (and the installer's environment) of every process
// in the given network namespaces over and over while a run goes on, looking
// for the secrets given to it on standard input; a process that ends
// meanwhile reads as nothing. Other sessions on the machine (a demo with the
// same demo school) are not this run's.
class SecretWatch {
public:
    SecretWatch(std::vector<std::string> secrets, const std::vector<std::string>& namespaces)
        : secrets_(std::move(secrets)) {
        for (const auto& name : namespaces) {
            const std::string id = NetNamespaceNamed(name);
            EXPECT_FALSE(id.empty()) << "no namespace " << name;
            if (!id.empty()) namespaces_.insert(id);
        }
        thread_ = std::thread([this] { Watch(); });
    }
    ~SecretWatch() { Stop(); }
    void Stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
    }
    std::size_t Scans() const { return scans_; }
    const std::set<std::string>& Found() const { return found_; }  // after Stop

private:
    void Watch() {
        while (!done_) {
            std::error_code ec;
            for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                const std::string pid = it->path().filename().string();
                if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                if (!namespaces_.contains(NetNamespaceOf(it->path()))) continue;
                const std::string command = Slurp(it->path() / "cmdline");
                Check(command, "the command line of " + pid + ": ");
                if (command.find("KorvaneSETUP.exe") != std::string::npos) {
                    Check(Slurp(it->path() / "environ"), "the environment of " + pid + ": ");
                }
            }
            ++scans_;
            std::this_thread::sleep_for(2ms);
        }
    }
    void Check(const std::string& text, const std::string& where) {
        for (const auto& secret : secrets_) {
            if (text.find(secret) != std::string::npos) found_.insert(where + secret);
        }
    }

    const std::vector<std::string> secrets_;
    std::set<std::string> namespaces_;
    std::set<std::string> found_;
    std::atomic<std::size_t> scans_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class SchoolServerInstall : public testing::Test {
protected:
    // The build's shared demo release with this program's keys and school
    // data; each test gets its own namespaces, platform and root.
    static inline test::TempRoot* shared_ = nullptr;
    static inline std::string sharedError_;

    static void SetUpTestSuite() {
        shared_ = new test::TempRoot();
        const auto prepared = test::RunCommand({"env", "KORVANE_CENTRAL_RELEASE=" KORVANE_TEST_RELEASE, "bash",
                                                (test::SourceDir() / "tools/demo/start-central.sh").string(),
                                                "--prepare", KORVANE_TEST_BUILD_DIR, Release().string()},
                                               300s);
        if (prepared.exitCode != 0) sharedError_ = prepared.out;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    static fs::path Release() { return shared_->Path() / "release"; }

    void SetUp() override {
        KORVANE_NEED_FACILITY(test::NetnsUnavailable().empty(), test::NetnsUnavailable());
        for (const char* tool : {"wg", "wireguard-go", "mariadbd", "mariadb-install-db"}) {
            KORVANE_NEED_FACILITY(platform::FindProgram(tool).has_value(), std::string(tool) + " is not installed");
        }
        ASSERT_TRUE(sharedError_.empty()) << sharedError_;
        services_ = platform::GetKnownFolders().programData / "KorvaneServices";
        test::ServiceSweep::Watch(services_);
        platform::CreateDirectoriesNoLinks(window_, 0755);

        ASSERT_NO_FATAL_FAILURE(Namespaces({"up", state_.string()}));
        started_ = true;
        // The platform's WireGuard end is the central namespace's.
        std::map<std::string, std::string> env;
        std::istringstream lines(Slurp(state_ / "netns.env"));
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        Json data = Json::parse(Slurp(Release() / "central-data.json"));
        data["vps"] = {{"public_key", env["KORVANE_CENTRAL_WG_PUBLIC_KEY"]},
                       {"endpoint", env["KORVANE_CENTRAL_WG_ENDPOINT"]}};
        platform::WriteFileAtomic(state_ / "central-data.json", WriteJson(data));
        ASSERT_NO_FATAL_FAILURE(Namespaces({"start-central", state_.string(), KORVANE_TEST_BUILD_DIR,
                                            (state_ / "central-data.json").string(),
                                            (Release() / "downloads").string(), (Release() / "pki").string()}));
    }

    void TearDown() override {
        if (fs::exists(services_)) test::ServiceSweep::Sweep(services_);
        if (started_) test::RunCommand(NamespacesCommand({"down", state_.string()}));
    }

    std::vector<std::string> NamespacesCommand(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"env", "KORVANE_NETNS_PREFIX=" + prefix_,
                                         "KORVANE_CENTRAL_OWNER_PID=" + std::to_string(platform::CurrentProcessId()),
                                         "bash", (test::SourceDir() / "tools/netns/setup-namespaces.sh").string()};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
    void Namespaces(const std::vector<std::string>& args) {
        ASSERT_NO_FATAL_FAILURE(test::MustRun(NamespacesCommand(args)));
    }
    test::CommandResult InSchool(const std::vector<std::string>& command) {
        std::vector<std::string> args{"exec", state_.string(), "school"};
        args.insert(args.end(), command.begin(), command.end());
        return test::RunCommand(NamespacesCommand(args));
    }

    struct SchoolRun {
        int exitCode = -1;
        std::string out, err;
    };
    // A program run inside the school namespace from the window's folder
    // (its logs land beside it), `input` on its standard input.
    SchoolRun RunInSchool(const std::vector<std::string>& program, const std::string& input) {
        return RunOnHost("school", window_, {}, program, input);
    }
    // The same on any host of the school network, from `directory`, with
    // `env` added to the environment.
    SchoolRun RunOnHost(const std::string& host, const fs::path& directory,
                        const std::vector<std::pair<std::string, std::string>>& env,
                        const std::vector<std::string>& program, const std::string& input) {
        std::vector<std::string> args{"exec", state_.string(), host};
        args.insert(args.end(), program.begin(), program.end());
        const auto command = NamespacesCommand(args);
        platform::ProcessStart start;
        start.program = command.front();
        start.args.assign(command.begin() + 1, command.end());
        start.directory = directory;
        start.setEnv = {{"KORVANE_NET_CONFIG", (state_ / "net-config.json").string()}};
        start.setEnv.insert(start.setEnv.end(), env.begin(), env.end());
        start.pipeStdin = true;
        start.pipeStdout = true;
        start.pipeStderr = true;
        platform::Process process = platform::Process::Start(start);
        process.WriteStdin(input);
        process.CloseStdin();
        SchoolRun run;
        const platform::ProcessOutput output = process.ReadOutput(1 << 20, 300s);
        run.out = output.out;
        run.err = output.err;
        run.exitCode = process.Wait(10s).value_or(-1);
        return run;
    }

    // One installation run as the window starts it, inside the school
    // namespace; the key and credentials go in on standard input.
    Json Install(const fs::path& killedStages = {}) {
        std::vector<std::string> driver{KORVANE_TEST_DRIVER, test::InstallerExecutable().string()};
        if (!killedStages.empty()) driver.push_back(killedStages.string());
        const Json secrets = {{"code", kKey}, {"auth", {{"mode", "first"}, {"email", kEmail}, {"pin", kPin}}}};
        const SchoolRun output = RunInSchool(driver, WriteJson(secrets));
        const auto answer = TryParseJson(output.out);
        if (!answer || !answer->is_object()) {
            ADD_FAILURE() << "the driver said: " << output.out << output.err;
            return Json::object();
        }
        return *answer;
    }

    // The platform's fault switch: it commits the next registration and its
    // reply never arrives.
    void LoseTheNextRedeemReply() {
        const Json fault = {{"target", "api"}, {"match", "redeem"}, {"kind", "lose_reply"}, {"count", 1}};
        const auto added = test::RunCommand(NamespacesCommand(
            {"exec", state_.string(), "central", "curl", "-sf", "-X", "POST", "--data-binary", WriteJson(fault),
             "http://127.0.0.1:8789/admin/fault"}));
        ASSERT_EQ(added.exitCode, 0) << added.out;
    }
    Json CentralState() { return Json::parse(Slurp(state_ / "central-state.json")); }
    std::size_t Redeems() {
        std::size_t count = 0;
        std::istringstream lines(Slurp(state_ / "central-journal.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const auto entry = TryParseJson(line);
            if (entry && entry->contains("body") && (*entry)["body"].is_object() &&
                JsonString((*entry)["body"], "action") == "redeem") {
                ++count;
            }
        }
        return count;
    }
    // The programs running in the school namespace (or another host's), by
    // executable name.
    std::multiset<std::string> SchoolPrograms(const std::string& host = "school") {
        std::multiset<std::string> names;
        const auto pids = test::RunCommand({"ip", "netns", "pids", prefix_ + "-" + host});
        std::istringstream lines(pids.out);
        for (std::string pid; std::getline(lines, pid);) {
            std::error_code ec;
            const fs::path exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
            if (!ec) names.insert(exe.filename().string());
        }
        return names;
    }
    std::set<std::string> ServiceRecords() {
        std::set<std::string> names;
        for (const auto& name : platform::NewLinuxServiceManager(services_)->List()) names.insert(name);
        return names;
    }

    // Runs SQL in the school database through the mariadb client in the
    // school namespace, with the stored root password in an option file.
    test::CommandResult SchoolQuery(const std::string& sql) {
        const fs::path db = root_ / "KorvaneDB";
        const auto receipt = db::ReadDbReceipt(db);
        if (!receipt) return {1, "no database receipt"};
        const SecretText secret = db::ReadDbSecret(db / "private/root.dpapi");
        DbClientOptionFile options(shared_->Path() / ("client-" + prefix_ + ".ini"), secret, db / "tmp/mysqld.sock");
        std::vector<std::string> command{db::DbTool(db, "mariadb.exe").string()};
        for (const auto& arg : options.Arguments()) command.push_back(arg);
        for (const char* arg : {"-N", "-B", "school_123456", "-e"}) command.push_back(arg);
        command.push_back(sql);
        return InSchool(command);
    }

    // Every file the installation left (logs, progress and answer files,
    // records, configuration) and every command line in the school
    // namespace, searched for the secrets of this school.
    void ExpectNoSecretAnywhere() {
        std::vector<std::string> secrets = {kKey, "KORVANE-DEMO", kEmail, kPin};
        const Json state = CentralState();
        for (const auto& school : state["schools"]) {
            for (const auto& installation : school["installations"]) {
                secrets.push_back(installation["gateway_key"].get<std::string>());
            }
        }
        const fs::path stateFolder = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap";
        if (const auto context = ReadSetupSchoolContext(stateFolder)) secrets.emplace_back(context->token.View());
        for (const char* name : {"root", "srv"}) {
            const fs::path file = root_ / "KorvaneDB/private" / (std::string(name) + ".dpapi");
            if (fs::exists(file)) secrets.emplace_back(db::ReadDbSecret(file).View());
        }
        ASSERT_GE(secrets.size(), 7u) << "the token, gateway key and database passwords were found";

        // Root's copy of the installer is the program itself: its texts are
        // the build's, nothing this school wrote.
        const std::string installer = Sha256FileHex(test::InstallerExecutable());
        std::size_t files = 0;
        for (const auto& top : {"ProgramData", "ProgramFiles", "Temp", "Users", "window"}) {
            const fs::path base = system_.Path() / top;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                // The database's own data files hold what the server stores.
                if (it->path() == root_ / "KorvaneDB" / "data") {
                    it.disable_recursion_pending();
                    continue;
                }
                if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
                if (it->path().filename() == "KorvaneSETUP.exe" && Sha256FileHex(it->path()) == installer) continue;
                const std::string text = Slurp(it->path());
                ++files;
                for (const auto& secret : secrets) {
                    EXPECT_EQ(text.find(secret), std::string::npos) << it->path() << " holds a secret";
                }
            }
        }
        EXPECT_GT(files, 20u);
        const auto pids = test::RunCommand({"ip", "netns", "pids", prefix_ + "-school"});
        std::istringstream lines(pids.out);
        for (std::string pid; std::getline(lines, pid);) {
            const std::string command = Slurp("/proc/" + pid + "/cmdline");
            for (const auto& secret : secrets) {
                EXPECT_EQ(command.find(secret), std::string::npos) << "the command line of " << pid;
            }
        }
    }

    void ExpectOneInstallationRunning() {
        const Json state = CentralState();
        ASSERT_EQ(state["schools"].size(), 1u);
        const Json& installations = state["schools"][0]["installations"];
        ASSERT_EQ(installations.size(), 1u) << "one server identity at the platform";
        EXPECT_EQ(installations[0]["status"], "complete") << "the platform reached the school back";
        EXPECT_EQ(Redeems(), 1u) << "the code was redeemed once";
        const auto peers = test::RunCommand(NamespacesCommand({"exec", state_.string(), "central", "wg", "show",
                                                               "kvps", "peers"}));
        EXPECT_EQ(std::count(peers.out.begin(), peers.out.end(), '\n'), 1) << "one tunnel key: " << peers.out;

        EXPECT_EQ(ServiceRecords(), std::set<std::string>(std::begin(kServices), std::end(kServices)));
        const auto manager = platform::NewLinuxServiceManager(services_);
        for (const auto& name : kServices) {
            EXPECT_GT(manager->Status(name).pid, 0) << name << " runs";
        }
        const auto programs = SchoolPrograms();
        EXPECT_EQ(programs.count("mariadbd"), 1u);
        EXPECT_EQ(programs.count("KorvaneSRV.exe"), 1u);
        EXPECT_EQ(programs.count("wireguard-go"), 1u);

        // Nothing half-made: no staging folder, work folder or unfinished file.
        const fs::path stateFolder = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap";
        for (const auto& entry : fs::directory_iterator(stateFolder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("prepared-")) << entry.path();
        }
        EXPECT_TRUE(fs::is_empty(platform::GetKnownFolders().temp)) << "work folders left in Temp";
        for (const auto& top : {root_, stateFolder}) {
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".new") || name.ends_with(".lan-new") ||
                             name == ".korvane-transaction" || name == "data.initializing")
                    << entry.path();
            }
        }
        const Json receipt = Json::parse(Slurp(root_ / "school-installation.json"));
        EXPECT_EQ(receipt["status"], "installed-awaiting-acceptance");

        // Every desktop program installed has its machine-wide links, also
        // when a run was killed while writing them.
        const platform::KnownFolders folders = platform::GetKnownFolders();
        std::size_t desktopPrograms = 0;
        for (const auto& id : receipt["completed"]) {
            if (!IsSetupDesktopProgram(id.get<std::string>())) continue;
            ++desktopPrograms;
            const std::string link = GetSetupShortcutLabel(id.get<std::string>()) + ".desktop";
            EXPECT_TRUE(fs::is_regular_file(folders.commonDesktop / link)) << link;
            EXPECT_TRUE(fs::is_regular_file(folders.commonStartMenu / "KORVANE" / link)) << link;
        }
        EXPECT_GT(desktopPrograms, 0u) << "the release installs no desktop program";
    }

    // The school installed with the given classes in its database, then the
    // newer release published; the school's rows as they were before it.
    void InstallWithClassesThenPublishNewer(const std::string& classes, std::string& rows) {
        const Json server = Install();
        ASSERT_EQ(server.value("ok", false), true) << WriteJson(server);
        ASSERT_EQ(SchoolQuery("INSERT INTO klasy (nazwa) VALUES " + classes + ";").exitCode, 0);
        rows = SchoolRows();
        ASSERT_NO_FATAL_FAILURE(PublishNewerRelease());
    }
    // The platform publishes the built, not yet published 0.9.10 on stable.
    void PublishNewerRelease() {
        const auto published = test::RunCommand(NamespacesCommand(
            {"exec", state_.string(), "central", "curl", "-sf", "-X", "POST", "--data-binary",
             R"({"channel":"stable","version":"0.9.10"})", "http://127.0.0.1:8789/admin/publish"}));
        ASSERT_EQ(published.exitCode, 0) << published.out;
    }
    // The platform stops serving a file of its download area (a withdrawn set).
    void WithdrawDownload(const std::string& path) {
        const auto added = test::RunCommand(NamespacesCommand(
            {"exec", state_.string(), "central", "curl", "-sf", "-X", "POST", "--data-binary",
             WriteJson(Json{{"target", "download"}, {"match", path}, {"kind", "status"}, {"status", 404}}),
             "http://127.0.0.1:8789/admin/fault"}));
        ASSERT_EQ(added.exitCode, 0) << added.out;
    }
    // An upgrade run through the worker host as the window starts it; the
    // worker is killed at the first of killAt not yet in killedStages.
    Json UpgradeRun(const Json& auth, const fs::path& killedStages = {}, const std::vector<std::string>& killAt = {},
                    const std::string& operation = "@upgrade") {
        std::vector<std::string> driver{KORVANE_TEST_DRIVER, test::InstallerExecutable().string()};
        if (!killedStages.empty()) driver.push_back(killedStages.string());
        Json input = {{"code", kKey}, {"auth", auth}, {"components", operation}};
        if (!killAt.empty()) input["kill_at"] = killAt;
        const SchoolRun output = RunInSchool(driver, WriteJson(input));
        const auto answer = TryParseJson(output.out);
        if (!answer || !answer->is_object()) {
            ADD_FAILURE() << "the driver said: " << output.out << output.err;
            return Json::object();
        }
        return *answer;
    }
    static Json UpgradeAuth(bool keepGood) {
        return {{"mode", "teacher"},
                {"login", kTeacherLogin},
                {"password", kTeacherPassword},
                {"keep_good", keepGood},
                {"school_upgrade", {{"rspo", "123456"}, {"password", kSchoolPassword}}}};
    }
    int ServicePid(const std::string& name) { return platform::NewLinuxServiceManager(services_)->Status(name).pid; }
    // Rows of the school's own data: their count and a checksum of their content.
    // How often the log of the window's folder recorded a stage with a status.
    std::size_t LoggedSteps(const std::string& stage, const std::string& status) {
        std::size_t count = 0;
        for (const auto& line : Lines(Slurp(window_ / "logs" / "KorvaneSETUP-install.log"))) {
            const auto entry = TryParseJson(line);
            if (entry && JsonString(*entry, "stage") == stage && JsonString(*entry, "status") == status) ++count;
        }
        return count;
    }
    std::string SchoolRows() {
        return SchoolQuery("SELECT COUNT(*), COALESCE(SUM(CRC32(CONCAT(id, ':', nazwa))), 0) FROM klasy;").out;
    }

    test::TempRoot system_;
    const std::string prefix_ = test::UniqueNetnsTag("kve");
    const fs::path state_ = system_.Path() / "netns";
    const fs::path window_ = system_.Path() / "window";
    const fs::path root_ = system_.Path() / "ProgramFiles" / "KORVANE";
    fs::path services_;
    bool started_ = false;
};

TEST_F(SchoolServerInstall, InstallsForRealAndASecondRunChangesNothing) {
    const auto began = std::chrono::steady_clock::now();
    const Json first = Install();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("installation_seconds", static_cast<int>(took.count()));
    ASSERT_EQ(first.value("ok", false), true) << WriteJson(first);
    const Json& result = first["result"];
    EXPECT_THAT(JsonString(result, "message"), StartsWith("Przygotowano KorvaneSRV i KorvaneDB"));
    // The sandbox root keeps the services under our supervisor: nothing starts them at boot, and it says so.
    EXPECT_THAT(JsonString(result, "message"), EndsWith(std::string("\r\n") + platform::kServicesNotStartedAtBoot));
    EXPECT_EQ(result["checks"], (Json{{"server", "PASS"},
                                      {"database", "PASS"},
                                      {"vps", "PASS"},
                                      {"lan", "LOCAL_ONLY"},
                                      {"lan_detail", "Adres HTTPS szkoly dziala na tym komputerze. Dostep z innego "
                                                     "stanowiska wymaga proby w sieci szkoly."}}));
    EXPECT_EQ(result["root"], root_.string());
    EXPECT_GE(result.value("database_port", 0), 3307);
    EXPECT_EQ(JsonString(first, "log_path"), (window_ / "logs" / "KorvaneSETUP-install.log").string());
    ASSERT_NO_FATAL_FAILURE(ExpectOneInstallationRunning());
    // The database is the school's: the schema the release carries is in it.
    const auto tables = SchoolQuery("SELECT COUNT(*) > 0 FROM information_schema.tables WHERE table_schema = "
                                    "'school_123456';");
    EXPECT_EQ(tables.out, "1\n");

    const auto pids = [&] {
        const auto manager = platform::NewLinuxServiceManager(services_);
        std::vector<int> running;
        for (const auto& name : kServices) running.push_back(manager->Status(name).pid);
        return running;
    };
    const auto before = pids();
    const std::string receipt = Slurp(root_ / "school-installation.json");
    const Json second = Install();
    ASSERT_EQ(second.value("ok", false), true) << WriteJson(second);
    EXPECT_EQ(second["result"]["components_only"], true);
    EXPECT_EQ(second["result"]["message"],
              "Pelna instalacja jest juz zakonczona. Wybierz skladniki do zainstalowania na stanowisku. Serwer i baza "
              "pozostaly bez zmian.");
    EXPECT_EQ(pids(), before) << "a service was restarted";
    EXPECT_EQ(Slurp(root_ / "school-installation.json"), receipt);
    ASSERT_NO_FATAL_FAILURE(ExpectOneInstallationRunning());
    ExpectNoSecretAnywhere();
}

// The worker is killed at the start of every stage once (the stage read from
// its progress file), and the installation started again each time: it ends
// installed with one registration, one identity, one tunnel key, a database
// row written before later kills still there, its shortcuts written, and
// nothing half-made left.
TEST_F(SchoolServerInstall, KilledAtEveryStageBoundaryResumesToOneInstallation) {
    KORVANE_OPTIMISED_BUILD_ONLY();
    const fs::path killed = system_.Path() / "killed-stages.txt";
    std::vector<std::string> stages;
    bool rowWritten = false;
    Json last;
    const auto began = std::chrono::steady_clock::now();
    for (int run = 0; run < 80; ++run) {
        last = Install(killed);
        if (!last.contains("killed")) break;
        stages.push_back(JsonString(last, "killed"));
        EXPECT_EQ(JsonString(last, "error"), "Instalator nie zwrócił wyniku. Wznowienie zachowa przygotowaną bazę.");
        // Once the database is there, the school writes into it.
        if (!rowWritten && fs::exists(root_ / "KorvaneDB" / "installation.json") &&
            JsonString(*db::ReadDbReceipt(root_ / "KorvaneDB"), "status") == "ready") {
            const auto inserted = SchoolQuery(
                "CREATE TABLE IF NOT EXISTS e2e_before_kill (v INT); INSERT INTO e2e_before_kill VALUES (7);");
            rowWritten = inserted.exitCode == 0;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("kill_loop_seconds", static_cast<int>(took.count()));
    RecordProperty("kills", static_cast<int>(stages.size()));
    ASSERT_EQ(last.value("ok", false), true) << WriteJson(last);
    for (const char* stage : {"vps-redeem", "wireguard-service", "runtime-KorvaneSRV", "database-initialize",
                              "database-schema-import", "start-srv-and-verify-both-directions", "acceptance-vps", "shortcuts"}) {
        EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << "never killed at " << stage;
    }
    // The last kill may have come after the acceptance: the run then finds
    // the installation complete.
    const Json again = Install();
    ASSERT_EQ(again.value("ok", false), true) << WriteJson(again);
    EXPECT_EQ(again["result"]["components_only"], true) << WriteJson(again);
    ASSERT_NO_FATAL_FAILURE(ExpectOneInstallationRunning());
    ASSERT_TRUE(rowWritten) << "the database never became ready between kills";
    EXPECT_EQ(SchoolQuery("SELECT v FROM e2e_before_kill;").out, "7\n");
    ExpectNoSecretAnywhere();
}

// The platform commits the registration and its reply never arrives (its
// fault switch): the run stops with the registration unconfirmed, and the
// next run resumes the same registration instead of redeeming the code again.
TEST_F(SchoolServerInstall, ALostRegistrationReplyIsResumedNotRedeemedAgain) {
    ASSERT_NO_FATAL_FAILURE(LoseTheNextRedeemReply());

    const Json lost = Install();
    ASSERT_EQ(lost.value("ok", true), false) << WriteJson(lost);
    EXPECT_EQ(JsonString(lost, "retry_state"), "confirmation_pending") << WriteJson(lost);
    EXPECT_EQ(CentralState()["schools"][0]["installations"].size(), 1u) << "the platform committed it";

    const Json resumed = Install();
    ASSERT_EQ(resumed.value("ok", false), true) << WriteJson(resumed);
    EXPECT_THAT(JsonString(resumed["result"], "message"), StartsWith("Przygotowano KorvaneSRV i KorvaneDB"));
    ASSERT_NO_FATAL_FAILURE(ExpectOneInstallationRunning());
    ExpectNoSecretAnywhere();
}

// An administrator's script installs the school server from the command
// line, the key and credentials on standard input. The platform loses the
// reply to the first registration (its fault switch): the run ends with the
// exit code of a resumable installation and its retry state; the same
// command again resumes it to a finished server. No secret is on any command
// line while they run, nor in the log or on the screen.
TEST_F(SchoolServerInstall, FromTheCommandLineWithSecretsOnStandardInput) {
    ASSERT_NO_FATAL_FAILURE(LoseTheNextRedeemReply());

    const std::vector<std::string> secrets = {kKey, kEmail, kPin};
    const std::string input = std::string(kKey) + "\n" + kEmail + "\n" + kPin + "\r\n";
    const std::vector<std::string> command = {test::InstallerExecutable().string(), "--install-server"};
    const std::string log = "dziennik: " + (window_ / "logs" / "KorvaneSETUP-install.log").string();
    const auto expectOnlyKnownLines = [&](const std::vector<std::string>& out) {
        static const std::regex kLine("^(etap: [a-zA-Z0-9-]+ (START|OK|ERROR|INTERRUPTED)|(komunikat|kontrola|"
                                      "zainstalowano|katalog|stan ponowienia|co dalej|dziennik): .*)$");
        for (const auto& line : out) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    };
    const auto expectNoSecret = [&](const SchoolRun& run) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(run.out.find(secret), std::string::npos) << "standard output holds a secret";
            EXPECT_EQ(run.err.find(secret), std::string::npos) << "standard error holds a secret";
        }
    };

    SecretWatch lostWatch(secrets, {prefix_ + "-school"});
    const SchoolRun lost = RunInSchool(command, input);
    lostWatch.Stop();
    const auto lostLines = Lines(lost.out);
    EXPECT_EQ(lost.exitCode, 6) << lost.out << lost.err;
    EXPECT_THAT(lostLines, Contains("etap: vps-redeem ERROR")) << lost.out;
    EXPECT_THAT(lostLines, Contains("stan ponowienia: confirmation_pending")) << lost.out;
    EXPECT_THAT(lostLines, Contains(StartsWith("co dalej: Zachowano stan operacji."))) << lost.out;
    EXPECT_THAT(lostLines, Contains(log)) << lost.out;
    expectOnlyKnownLines(lostLines);
    expectNoSecret(lost);
    EXPECT_THAT(lostWatch.Found(), IsEmpty());
    EXPECT_GT(lostWatch.Scans(), 0u);
    EXPECT_EQ(Redeems(), 1u);

    SecretWatch resumedWatch(secrets, {prefix_ + "-school"});
    const SchoolRun resumed = RunInSchool(command, input);
    resumedWatch.Stop();
    const auto resumedLines = Lines(resumed.out);
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    for (const char* stage : {"vps-resume", "wireguard-service", "runtime-KorvaneSRV", "database-initialize",
                              "database-schema-import", "start-srv-and-verify-both-directions", "acceptance-vps",
                              "shortcuts"}) {
        EXPECT_THAT(resumedLines, Contains("etap: " + std::string(stage) + " OK")) << resumed.out;
    }
    EXPECT_THAT(resumedLines, Not(Contains(HasSubstr(" ERROR")))) << resumed.out;
    EXPECT_THAT(resumedLines, Contains(StartsWith("komunikat: Przygotowano KorvaneSRV i KorvaneDB"))) << resumed.out;
    EXPECT_THAT(resumedLines, Contains("kontrola: server PASS"));
    EXPECT_THAT(resumedLines, Contains("kontrola: database PASS"));
    EXPECT_THAT(resumedLines, Contains("kontrola: vps PASS"));
    EXPECT_THAT(resumedLines, Contains("katalog: " + root_.string()));
    EXPECT_EQ(resumedLines.back(), log);
    expectOnlyKnownLines(resumedLines);
    expectNoSecret(resumed);
    EXPECT_THAT(resumedWatch.Found(), IsEmpty());
    EXPECT_GT(resumedWatch.Scans(), 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectOneInstallationRunning());
    ExpectNoSecretAnywhere();
}

// The installed school upgraded to the newer release the platform publishes
// (a new server build whose schema adds a table and a column, a corrected
// TCR build). A teacher account alone is refused before anything is
// downloaded, with the server left running as it was. The owner keeps the
// current version as the return point from the command line: the snapshot
// and the school database's dump are made, the new SQL runs once, the
// school's rows are intact, the new server runs enabled and the platform
// knows the new release; a second run finds nothing newer. Then the point
// is restored with the database from the command line.
TEST_F(SchoolServerInstall, UpgradesAndRestoresTheSchoolFromTheCommandLine) {
    std::string rows;
    ASSERT_NO_FATAL_FAILURE(InstallWithClassesThenPublishNewer("('1a'), ('2b'), ('3c')", rows));
    ASSERT_THAT(rows, StartsWith("3\t"));
    const fs::path stateFolder = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap";

    // Without the school account's approval: nothing downloaded, nothing stopped.
    const int serverPid = ServicePid("KorvaneSRV");
    Json teacherOnly = UpgradeAuth(true);
    teacherOnly.erase("school_upgrade");
    const Json refused = UpgradeRun(teacherOnly);
    ASSERT_EQ(refused.value("ok", true), false) << WriteJson(refused);
    EXPECT_THAT(JsonString(refused, "error"), StartsWith("Aktualizacja calej szkoly wymaga potwierdzenia kontem szkoly"));
    EXPECT_EQ(JsonString(refused, "retry_state"), "not_started");
    EXPECT_FALSE(fs::exists(stateFolder / "upgrade.dpapi"));
    EXPECT_FALSE(fs::exists(stateFolder / "updates"));
    EXPECT_EQ(ServicePid("KorvaneSRV"), serverPid) << "the server was restarted";

    // The question of the return point has no default.
    const std::vector<std::string> command = {test::InstallerExecutable().string(), "--upgrade-school"};
    const std::string input = std::string(kKey) + "\n" + kTeacherLogin + "\n" + kTeacherPassword + "\n123456\n" +
                              kSchoolPassword + "\n";
    const SchoolRun unanswered = RunInSchool(command, input);
    EXPECT_EQ(unanswered.exitCode, 2) << unanswered.out << unanswered.err;
    EXPECT_THAT(unanswered.err, HasSubstr("--keep-return-point=yes"));

    const std::vector<std::string> secrets = {kKey, kTeacherPassword, kSchoolPassword};
    SecretWatch watch(secrets, {prefix_ + "-school"});
    std::vector<std::string> upgrade = command;
    upgrade.push_back("--keep-return-point=yes");
    const SchoolRun upgraded = RunInSchool(upgrade, input);
    watch.Stop();
    const auto lines = Lines(upgraded.out);
    ASSERT_EQ(upgraded.exitCode, 0) << upgraded.out << upgraded.err;
    for (const char* stage : {"school-authorization", "download-KorvaneSRV", "verify-server-contract",
                              "upgrade-stop-server", "upgrade-backup", "upgrade-check-backup", "upgrade-return-point",
                              "database-schema-upgrade", "runtime-KorvaneSRV", "runtime-KorvaneOffice",
                              "upgrade-acceptance", "upgrade-publish-release", "shortcuts"}) {
        EXPECT_THAT(lines, Contains("etap: " + std::string(stage) + " OK")) << upgraded.out;
    }
    EXPECT_THAT(lines, Contains(StartsWith("komunikat: Szkola zostala zaktualizowana do 0.9.10."))) << upgraded.out;
    EXPECT_THAT(lines, Contains("kontrola: server PASS"));
    for (const auto& secret : secrets) {
        EXPECT_EQ(upgraded.out.find(secret), std::string::npos) << "standard output holds a secret";
        EXPECT_EQ(upgraded.err.find(secret), std::string::npos) << "standard error holds a secret";
    }
    EXPECT_THAT(watch.Found(), IsEmpty());

    // The new schema, the old rows, the new server enabled and running.
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='school_123456' AND "
                          "table_name='frekwencja';").out, "1\n");
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='school_123456' AND "
                          "table_name='oceny' AND column_name='waga';").out, "1\n");
    EXPECT_EQ(SchoolRows(), rows);
    const auto manager = platform::NewLinuxServiceManager(services_);
    EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Automatic);
    EXPECT_GT(ServicePid("KorvaneSRV"), 0);
    EXPECT_EQ(JsonString(Json::parse(Slurp(root_ / "KorvaneSRV" / ".korvane-installation.json")), "version"), "0.9.10");
    EXPECT_EQ(JsonString(Json::parse(Slurp(root_ / "school-installation.json")), "version"), "0.9.10");
    EXPECT_EQ(CentralState()["schools"][0]["release"]["version"], "0.9.10");

    // The return point and the operation's own record; no journal left.
    EXPECT_TRUE(fs::exists(stateFolder / "return-point.dpapi"));
    EXPECT_FALSE(fs::exists(stateFolder / "upgrade.dpapi"));
    std::size_t completed = 0;
    for (const auto& folder : fs::directory_iterator(stateFolder / "updates")) {
        completed += fs::exists(folder.path() / "completed.dpapi");
        EXPECT_TRUE(fs::exists(folder.path() / "backup/KORVANE/KorvaneDB/school-backup.sql.gz"));
        EXPECT_FALSE(fs::exists(folder.path() / "cache")) << "the point keeps no packages";
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("prepared-")) << entry.path();
        }
    }
    EXPECT_EQ(completed, 1u);

    // Nothing newer now: the school stays as it is.
    const int upgradedPid = ServicePid("KorvaneSRV");
    const SchoolRun again = RunInSchool(upgrade, input);
    EXPECT_EQ(again.exitCode, 4) << again.out << again.err;
    EXPECT_THAT(Lines(again.out), Contains("komunikat: Nie opublikowano nowszego zgodnego wydania szkoly. Log instalacji: " +
                                           (window_ / "logs" / "KorvaneSETUP-install.log").string() + "."))
        << again.out;
    EXPECT_EQ(ServicePid("KorvaneSRV"), upgradedPid);

    // A row written in the new schema after the point, then the point
    // restored with the database: the row is gone from the live database and
    // kept in the dump that secured the state before the restore.
    ASSERT_EQ(SchoolQuery("INSERT INTO klasy (nazwa) VALUES ('po-aktualizacji'); INSERT INTO frekwencja "
                          "(uczen_id, dzien) VALUES (1, '2026-12-14');").exitCode, 0);
    const std::vector<std::string> restore = {test::InstallerExecutable().string(), "--restore",
                                              "KorvaneSRV,KorvaneOffice", "--with-database"};
    const SchoolRun unconfirmed = RunInSchool(restore, input);
    EXPECT_EQ(unconfirmed.exitCode, 2) << unconfirmed.out << unconfirmed.err;
    std::vector<std::string> confirmed = restore;
    confirmed.push_back("--confirm-data-loss");
    SecretWatch restoreWatch(secrets, {prefix_ + "-school"});
    const SchoolRun restored = RunInSchool(confirmed, input);
    restoreWatch.Stop();
    const auto restoredLines = Lines(restored.out);
    ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    for (const char* stage : {"restore-check-point", "restore-check-updater", "restore-stop-server",
                              "restore-backup-current", "restore-check-current-backup", "restore-database",
                              "restore-program-KorvaneSRV", "restore-program-KorvaneOffice", "restore-acceptance",
                              "restore-publish-release"}) {
        EXPECT_THAT(restoredLines, Contains("etap: " + std::string(stage) + " OK")) << restored.out;
    }
    EXPECT_THAT(restoredLines, Contains(StartsWith("komunikat: Odtworzono baze i programy z "))) << restored.out;
    EXPECT_THAT(restoreWatch.Found(), IsEmpty());
    EXPECT_EQ(SchoolRows(), rows) << "the school's rows are those of the point";
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='school_123456' AND "
                          "table_name='frekwencja';").out, "0\n");
    const Json srvReceipt = Json::parse(Slurp(root_ / "KorvaneSRV" / ".korvane-installation.json"));
    EXPECT_EQ(JsonString(srvReceipt, "version"), "0.9.8");
    EXPECT_EQ(CentralState()["schools"][0]["release"]["version"], "0.9.8");
    EXPECT_GT(ServicePid("KorvaneSRV"), 0);
    EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Automatic);
    EXPECT_TRUE(fs::exists(stateFolder / "before-database-restore.dpapi"));
    EXPECT_FALSE(fs::exists(stateFolder / "restore.dpapi"));
    std::size_t securedWithRow = 0;
    for (const auto& folder : fs::directory_iterator(stateFolder / "updates")) {
        const fs::path dump = folder.path() / "backup/KORVANE/KorvaneDB/school-backup.sql.gz";
        if (!fs::exists(dump)) continue;
        const auto content = test::RunCommand({"zcat", dump.string()});
        if (content.out.find("po-aktualizacji") != std::string::npos) ++securedWithRow;
    }
    EXPECT_EQ(securedWithRow, 1u) << "the state before the restore is secured in one dump";
    ExpectNoSecretAnywhere();
}

// The start-up maintenance of the installed school as the window runs it:
// without a key it keeps the school's own version and only offers the newer
// release; the release the window's approval names is refused without the
// owner's password and installed with it, through the school upgrade, as
// the local administrator, without a return point.
TEST_F(SchoolServerInstall, TheStartupMaintenanceUpgradesToAnOfferedReleaseOnlyWithTheOwnersPassword) {
    std::string rows;
    ASSERT_NO_FATAL_FAILURE(InstallWithClassesThenPublishNewer("('1a'), ('2b')", rows));
    const fs::path stateFolder = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap";
    const Json unattended{{"mode", "installed"}, {"login", ""}, {"password", ""}, {"keep_good", false}};

    const int serverPid = ServicePid("KorvaneSRV");
    const Json offered = UpgradeRun(unattended, {}, {}, "@maintain-installed");
    ASSERT_EQ(offered.value("ok", false), true) << WriteJson(offered);
    EXPECT_EQ(offered["result"]["upgrade"].value("version", ""), "0.9.10") << WriteJson(offered);
    EXPECT_EQ(JsonString(offered["result"], "rspo"), "123456");
    EXPECT_THAT(offered["result"]["messages"].dump(), HasSubstr("KORVANE SRV: "));
    EXPECT_FALSE(fs::exists(stateFolder / "upgrade.dpapi"));
    EXPECT_EQ(ServicePid("KorvaneSRV"), serverPid) << "the current build was restarted";

    // What the window sends once the approval dialog and the return-point question were answered.
    Json approval = unattended;
    approval["target_version"] = "0.9.10";
    const Json refused = UpgradeRun(approval, {}, {}, "@maintain-installed");
    ASSERT_EQ(refused.value("ok", true), false) << WriteJson(refused);
    EXPECT_THAT(JsonString(refused, "error"), StartsWith("Zmiana wersji wymaga hasla administratora serwera szkolnego."));
    EXPECT_FALSE(fs::exists(stateFolder / "upgrade.dpapi"));
    EXPECT_EQ(ServicePid("KorvaneSRV"), serverPid);

    approval["school_upgrade"] = {{"rspo", "123456"}, {"password", kSchoolPassword}};
    const Json upgraded = UpgradeRun(approval, {}, {}, "@maintain-installed");
    ASSERT_EQ(upgraded.value("ok", false), true) << WriteJson(upgraded);
    const Json& lines = upgraded["result"]["messages"];
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0].get<std::string>(), StartsWith("Szkola zostala zaktualizowana do 0.9.10.")) << lines;
    EXPECT_TRUE(upgraded["result"]["upgrade"].is_null()) << "nothing newer is offered after it";
    EXPECT_EQ(SchoolRows(), rows);
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='school_123456' AND "
                          "table_name='oceny' AND column_name='waga';").out, "1\n");
    EXPECT_EQ(platform::NewLinuxServiceManager(services_)->Query("KorvaneSRV")->startType,
              platform::ServiceStartType::Automatic);
    EXPECT_GT(ServicePid("KorvaneSRV"), 0);
    EXPECT_FALSE(fs::exists(stateFolder / "upgrade.dpapi"));
    EXPECT_FALSE(fs::exists(stateFolder / "return-point.dpapi")) << "nobody asked for a return point";
    EXPECT_THAT(Slurp(window_ / "logs" / "KorvaneSETUP-install.log"), Not(HasSubstr(kSchoolPassword)));
    ExpectNoSecretAnywhere();
}

// One upgrade killed (SIGKILL) at every risky moment and resumed each time:
// during the database dump, after the snapshot was saved, during the schema
// upgrade (a reboot then must not start the old server), during a
// program's package transaction and after the acceptance. It ends upgraded
// with the school's rows intact, one dump made after the first was
// interrupted, the new SQL recorded once. A restore of the database killed
// after the current state was secured resumes without a second dump.
TEST_F(SchoolServerInstall, AnUpgradeAndARestoreKilledAtEveryRiskyMomentResume) {
    std::string rows;
    ASSERT_NO_FATAL_FAILURE(InstallWithClassesThenPublishNewer("('1a'), ('2b')", rows));
    const auto manager = platform::NewLinuxServiceManager(services_);
    const fs::path killed = system_.Path() / "killed-stages";
    const std::vector<std::string> risky = {"upgrade-backup", "upgrade-check-backup", "database-schema-upgrade",
                                            "runtime-KorvaneOffice", "upgrade-publish-release"};
    std::vector<std::string> stages;
    Json last;
    for (int run = 0; run < 8; ++run) {
        last = UpgradeRun(UpgradeAuth(true), killed, risky);
        if (!last.contains("killed")) break;
        const std::string stage = JsonString(last, "killed");
        stages.push_back(stage);
        if (stage == "database-schema-upgrade") {
            // A reboot starts what is automatic: never the old server.
            for (const auto& name : manager->List()) {
                if (manager->Query(name)->startType == platform::ServiceStartType::Automatic) manager->Start(name);
            }
            EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Disabled);
            EXPECT_EQ(ServicePid("KorvaneSRV"), 0) << "the old server started over a partial schema";
        }
        if (stage == "upgrade-publish-release") {
            EXPECT_GT(ServicePid("KorvaneSRV"), 0) << "the accepted server was stopped";
        }
        EXPECT_EQ(SchoolRows(), rows) << "after a kill at " << stage;
    }
    ASSERT_EQ(last.value("ok", false), true) << WriteJson(last);
    EXPECT_EQ(stages, risky);
    EXPECT_EQ(SchoolRows(), rows);
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='school_123456' AND "
                          "table_name='oceny' AND column_name='waga';").out, "1\n");
    // The kill may come before the killed run logged its start.
    EXPECT_LE(LoggedSteps("upgrade-backup", "START"), 2u) << "one dump killed, one made; none after it was saved";
    EXPECT_EQ(LoggedSteps("upgrade-backup", "OK"), 1u);
    EXPECT_EQ(LoggedSteps("database-schema-upgrade", "OK"), 1u) << "the new SQL was recorded once";
    EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Automatic);
    EXPECT_GT(ServicePid("KorvaneSRV"), 0);

    // The database restored from the point, killed once the current state is secured.
    ASSERT_EQ(SchoolQuery("INSERT INTO klasy (nazwa) VALUES ('po-aktualizacji');").exitCode, 0);
    const Json info = UpgradeRun(UpgradeAuth(true), {}, {}, "@return-info");
    ASSERT_EQ(info.value("ok", false), true) << WriteJson(info);
    Json restoreAuth = UpgradeAuth(true);
    restoreAuth["restore"] = {{"id", info["result"]["id"]},
                              {"database", true},
                              {"components", {"KorvaneSRV", "KorvaneOffice"}},
                              {"confirmed_data_loss", true}};
    const std::size_t dumpsBefore = LoggedSteps("restore-backup-current", "START");
    const Json interrupted = UpgradeRun(restoreAuth, killed, {"restore-database"}, "@restore");
    EXPECT_EQ(JsonString(interrupted, "killed"), "restore-database") << WriteJson(interrupted);
    const Json resumed = UpgradeRun(restoreAuth, {}, {}, "@restore");
    ASSERT_EQ(resumed.value("ok", false), true) << WriteJson(resumed);
    EXPECT_EQ(LoggedSteps("restore-backup-current", "START") - dumpsBefore, 1u) << "the current state was dumped again";
    EXPECT_EQ(SchoolRows(), rows) << "the rows of the point";
    EXPECT_GT(ServicePid("KorvaneSRV"), 0);
    ExpectNoSecretAnywhere();
}

// An upgrade stopped after its snapshot whose release is then withdrawn can
// never finish: the resume says it can be given up, and giving it up from
// the command line brings the old server back, checked, enabled, accepted,
// with the school's rows and its release, the operation closed.
TEST_F(SchoolServerInstall, AnUpgradeWhoseReleaseWasWithdrawnIsGivenUpForTheOldServer) {
    std::string rows;
    ASSERT_NO_FATAL_FAILURE(InstallWithClassesThenPublishNewer("('1a'), ('2b')", rows));
    const fs::path stateFolder = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap";
    const auto manager = platform::NewLinuxServiceManager(services_);

    const Json stopped = UpgradeRun(UpgradeAuth(true), system_.Path() / "killed-stages", {"upgrade-check-backup"});
    ASSERT_EQ(JsonString(stopped, "killed"), "upgrade-check-backup") << WriteJson(stopped);
    ASSERT_TRUE(fs::exists(stateFolder / "upgrade.dpapi"));
    EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Disabled);

    ASSERT_NO_FATAL_FAILURE(WithdrawDownload("releases/0.9.10/release.json"));
    const Json resumed = UpgradeRun(UpgradeAuth(true));
    ASSERT_EQ(resumed.value("ok", true), false) << WriteJson(resumed);
    EXPECT_THAT(JsonString(resumed, "error"), HasSubstr("rozpoczeta aktualizacje mozna porzucic"));
    EXPECT_EQ(JsonString(resumed, "retry_state"), "upgrade_pending");
    EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Disabled);

    const std::string input = std::string(kKey) + "\n" + kTeacherLogin + "\n" + kTeacherPassword + "\n123456\n" +
                              kSchoolPassword + "\n";
    const SchoolRun abandoned =
        RunInSchool({test::InstallerExecutable().string(), "--upgrade-school", "--abandon-upgrade"}, input);
    ASSERT_EQ(abandoned.exitCode, 0) << abandoned.out << abandoned.err;
    const auto lines = Lines(abandoned.out);
    EXPECT_THAT(lines, Contains(StartsWith("komunikat: Porzucono rozpoczeta aktualizacje do 0.9.10 ("))) << abandoned.out;
    for (const char* stage : {"upgrade-abandon", "database-schema-verify", "upgrade-abandon-acceptance"}) {
        EXPECT_THAT(lines, Contains("etap: " + std::string(stage) + " OK")) << abandoned.out;
    }
    EXPECT_FALSE(fs::exists(stateFolder / "upgrade.dpapi"));
    EXPECT_EQ(manager->Query("KorvaneSRV")->startType, platform::ServiceStartType::Automatic);
    EXPECT_GT(ServicePid("KorvaneSRV"), 0);
    EXPECT_EQ(SchoolRows(), rows);
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='school_123456' AND "
                          "table_name='frekwencja';").out, "0\n");
    EXPECT_EQ(JsonString(Json::parse(Slurp(root_ / "KorvaneSRV" / ".korvane-installation.json")), "version"), "0.9.8");
    EXPECT_EQ(CentralState()["schools"][0]["release"]["version"], "0.9.8");
    ExpectNoSecretAnywhere();
}

// A teacher's workstation on the school network (a namespace and system root
// of its own) installs two programs from the command line once the server
// is there: it finds the school through the platform and the server's pinned
// identity on the LAN (BRD needs it), and each program's profile names that
// server. A sync then brings an outdated program back to the school's
// release, and a second sync changes nothing; a running program is left to
// a later sync and closed only with --close-programs. No key, login or
// password is on any command line, in any file or on the screen.
TEST_F(SchoolServerInstall, AWorkstationInstallsAndSyncsProgramsFromTheCommandLine) {
    const Json server = Install();
    ASSERT_EQ(server.value("ok", false), true) << WriteJson(server);
    ASSERT_NO_FATAL_FAILURE(Namespaces({"add-host", state_.string(), "ws", "3"}));
    const fs::path station = system_.Path() / "workstation";
    platform::CreateDirectoriesNoLinks(station / "window", 0755);

    const std::vector<std::string> secrets = {kKey, kTeacherLogin, kTeacherPassword};
    const std::string input = std::string(kKey) + "\n" + kTeacherLogin + "\n" + kTeacherPassword + "\n";
    const auto onStation = [&](const std::vector<std::string>& args) {
        std::vector<std::string> program{test::InstallerExecutable().string()};
        program.insert(program.end(), args.begin(), args.end());
        SecretWatch watch(secrets, {prefix_ + "-ws"});
        SchoolRun run = RunOnHost("ws", station / "window", {{"KORVANE_SYSTEM_ROOT", station.string()}}, program, input);
        watch.Stop();
        EXPECT_THAT(watch.Found(), IsEmpty());
        EXPECT_GT(watch.Scans(), 0u);
        for (const auto& secret : secrets) {
            EXPECT_EQ(run.out.find(secret), std::string::npos) << "standard output holds a secret";
            EXPECT_EQ(run.err.find(secret), std::string::npos) << "standard error holds a secret";
        }
        return run;
    };

    const SchoolRun installed = onStation({"--install-programs", "KorvaneTCR,KorvaneBRD"});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    const auto installedLines = Lines(installed.out);
    EXPECT_THAT(installedLines, Contains("zainstalowano: KorvaneTCR,KorvaneBRD")) << installed.out;
    EXPECT_THAT(installedLines, Contains("etap: school-authorization OK")) << installed.out;
    EXPECT_EQ(installedLines.back(), "dziennik: " + (station / "window" / "logs" / "KorvaneSETUP-install.log").string());
    // The programs land in the teacher's own folder of the workstation, not
    // on the server.
    const auto rootLine = std::find_if(installedLines.begin(), installedLines.end(),
                                       [](const std::string& line) { return line.starts_with("katalog: "); });
    ASSERT_NE(rootLine, installedLines.end()) << installed.out;
    const fs::path programs = rootLine->substr(std::string_view("katalog: ").size());
    EXPECT_THAT(programs.string(), StartsWith((station / "Users").string()));
    EXPECT_FALSE(fs::exists(root_ / "KorvaneBRD")) << "a workstation program landed on the server";

    const Json central = CentralState();
    const Json& installation = central["schools"][0]["installations"][0];
    const std::string serverUrl = installation["lan_endpoint"].get<std::string>();
    const std::string serverId = std::to_string(installation["server_id"].get<std::int64_t>());
    for (const char* id : {"KorvaneTCR", "KorvaneBRD"}) {
        const fs::path folder = programs / id;
        EXPECT_TRUE(fs::is_regular_file(folder / (std::string(id) + ".exe"))) << id;
        const std::string profile = Slurp(folder / (std::string(id) + ".ini"));
        EXPECT_EQ(net::FindIniValue(profile, "srv", "url"), serverUrl) << id;
        EXPECT_EQ(net::FindIniValue(profile, "srv", "server_id"), serverId) << id;
    }
    EXPECT_EQ(net::FindIniValue(Slurp(programs / "schools" / (serverId + ".ini")), "srv", "url"), serverUrl);

    // TCR left behind at an older version: the sync brings it to the
    // school's release and leaves BRD, which is current, alone.
    const fs::path receipt = programs / "KorvaneTCR" / ".korvane-installation.json";
    Json outdated = Json::parse(Slurp(receipt));
    const std::string schoolVersion = JsonString(outdated, "version");
    outdated["version"] = "0.9.7";
    platform::WriteFileAtomic(receipt, WriteJson(outdated));
    const auto brdBefore = Tree(programs / "KorvaneBRD");

    const SchoolRun synced = onStation({"--sync-programs"});
    ASSERT_EQ(synced.exitCode, 0) << synced.out << synced.err;
    EXPECT_THAT(Lines(synced.out), Contains("zainstalowano: KorvaneTCR")) << synced.out;
    EXPECT_THAT(Lines(synced.out), Contains("etap: runtime-KorvaneTCR OK")) << synced.out;
    EXPECT_THAT(Lines(synced.out), Not(Contains(HasSubstr("KorvaneBRD")))) << synced.out;
    EXPECT_EQ(JsonString(Json::parse(Slurp(receipt)), "version"), schoolVersion);
    EXPECT_EQ(Tree(programs / "KorvaneBRD"), brdBefore);

    const auto before = Tree(programs);
    const SchoolRun again = onStation({"--sync-programs"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_THAT(Lines(again.out), Not(Contains(StartsWith("zainstalowano: ")))) << again.out;
    EXPECT_EQ(Tree(programs), before) << "a second sync changed the programs";

    // BRD outdated and open on the teacher's screen: a sync leaves it for
    // later, an installation without --close-programs does not close it (the
    // run stops with files in use), and with the flag it is closed and updated.
    const fs::path brdReceipt = programs / "KorvaneBRD" / ".korvane-installation.json";
    Json brdOutdated = Json::parse(Slurp(brdReceipt));
    brdOutdated["version"] = "0.9.7";
    platform::WriteFileAtomic(brdReceipt, WriteJson(brdOutdated));
    const auto brdStart = NamespacesCommand({"exec", state_.string(), "ws",
                                             (programs / "KorvaneBRD" / "KorvaneBRD.exe").string(), "--exit-after",
                                             "600000"});
    platform::ProcessStart start;
    start.program = brdStart.front();
    start.args.assign(brdStart.begin() + 1, brdStart.end());
    start.setEnv = {{"KORVANE_SYSTEM_ROOT", station.string()}};
    platform::Process brd = platform::Process::Start(start);
    for (int attempt = 0; attempt < 200 && SchoolPrograms("ws").count("KorvaneBRD.exe") == 0; ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(SchoolPrograms("ws").count("KorvaneBRD.exe"), 1u) << "the stand-in BRD did not start";

    const SchoolRun deferred = onStation({"--sync-programs"});
    ASSERT_EQ(deferred.exitCode, 0) << deferred.out << deferred.err;
    EXPECT_THAT(Lines(deferred.out), Contains("odłożono: KorvaneBRD")) << deferred.out;
    EXPECT_THAT(Lines(deferred.out), Not(Contains(StartsWith("zainstalowano: ")))) << deferred.out;
    EXPECT_EQ(JsonString(Json::parse(Slurp(brdReceipt)), "version"), "0.9.7");
    EXPECT_FALSE(brd.Wait(0ms).has_value()) << "the sync closed a running program";

    const SchoolRun refused = onStation({"--install-programs", "KorvaneBRD"});
    EXPECT_EQ(refused.exitCode, 7) << refused.out << refused.err;
    EXPECT_THAT(Lines(refused.out), Contains("stan ponowienia: files_in_use")) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr("Odpowiedź: nie")) << refused.err;
    EXPECT_FALSE(brd.Wait(0ms).has_value()) << "the program was closed without --close-programs";

    const SchoolRun closed = onStation({"--install-programs", "KorvaneBRD", "--close-programs"});
    EXPECT_EQ(closed.exitCode, 0) << closed.out << closed.err;
    EXPECT_THAT(Lines(closed.out), Contains("zainstalowano: KorvaneBRD")) << closed.out;
    EXPECT_THAT(closed.err, HasSubstr("Odpowiedź: tak (--close-programs).")) << closed.err;
    EXPECT_EQ(JsonString(Json::parse(Slurp(brdReceipt)), "version"), schoolVersion);
    EXPECT_TRUE(brd.Wait(30s).has_value()) << "the program was not closed";
    if (!brd.Wait(0ms)) brd.Terminate(1);  // the namespace's end takes the stand-in itself

    std::size_t files = 0;
    for (const auto& [file, content] : Tree(station)) {
        ++files;
        for (const auto& secret : secrets) {
            EXPECT_EQ(content.first.find(secret), std::string::npos) << file << " holds a secret";
        }
    }
    EXPECT_GT(files, 8u);
}

}  // namespace
}  // namespace korvane
