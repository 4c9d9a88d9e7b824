// An ordinary user who got an administrator's consent once attacks the
// elevated run of that consent. Each attack races a real run: the window and
// the attacker run as the user (nobody), a set-uid stand-in for pkexec waits
// for the consent, the worker runs as root. After every attack nothing in the
// user's folders belongs to root or carries a set-id bit, nothing was
// written where a planted link points, no program of the user's ran as root,
// and the entitled run still works.
#include "common/Json.h"
#include "platform/Process.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kUser = 65534;  // nobody: an ordinary user on every Debian machine
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr auto kBound = 60s;  // against a hang only; no run comes near it

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Waits for a file, giving up when the process we wait on has ended.
bool AppearsWhile(const fs::path& file, platform::Process& process) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (fs::exists(file, ec)) return true;
        if (!process.Running()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

enum class Worker { Installer, Engine, UsersCopy };
enum class Outcome { Answer, NoAnswer, NotStarted, Any };

struct Attack {
    const char* name;
    Worker worker;
    // Run as the user once the stand-in waits for consent: the work folder
    // is $W, the sandbox $R, the user's folder $U, a root-only folder $V, a
    // program of the user's $E.
    const char* duringConsent;
    // Run as the user in a loop from consent until the run has ended.
    const char* racing;
    std::vector<std::pair<std::string, std::string>> windowEnv;  // added to the user's environment
    Outcome outcome;
    // Run by the user's shell just before it becomes the window (limits, umask).
    const char* windowSetup = "";
    // A part of the answer's error that the run must end with.
    const char* answerError = nullptr;
};

class Sandbox {
public:
    Sandbox() {
        std::string pattern = "/tmp/korvane-attack-XXXXXX";
        root_ = mkdtemp(pattern.data());
        user_ = root_ / "Users" / "nobody";
        installer_ = root_ / "ProgramFiles" / "KorvaneSETUP" / "KorvaneSETUP.exe";
        engine_ = root_ / "ProgramFiles" / "KorvaneSETUP" / "fake_engine_worker";
        elevator_ = root_ / "elevator";
        victim_ = root_ / "victim";
        evil_ = user_ / "evil.sh";
        fs::permissions(root_, fs::perms(0755));
        Folder(root_ / "Temp", 01777);
        Folder(root_ / "Users", 0755);
        Folder(user_, 0700, kUser);
        Folder(root_ / "ProgramData", 0755);
        Folder(root_ / "ProgramFiles", 0755);
        Folder(installer_.parent_path(), 0755);
        fs::copy_file(test::InstallerExecutable(), installer_);
        fs::copy_file(KORVANE_FAKE_ENGINE_WORKER, engine_);
        fs::copy_file(KORVANE_ATTACK_ELEVATOR, elevator_);
        fs::permissions(installer_, fs::perms(0755));
        fs::permissions(engine_, fs::perms(0755));
        ::chmod(elevator_.c_str(), 04755);
        Folder(victim_, 0700);
        Write(victim_ / "keep", "root only", fs::perms(0600));
        Write(evil_, "#!/bin/sh\nid -u > \"$(dirname \"$0\")/ran-as-$(id -u)\"\n", fs::perms(0755));
        ::chown(evil_.c_str(), kUser, kUser);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const fs::path& Root() const { return root_; }
    const fs::path& User() const { return user_; }
    const fs::path& Engine() const { return engine_; }

    fs::path WorkerPath(Worker worker) const {
        switch (worker) {
            case Worker::Installer: return installer_;
            case Worker::Engine: return engine_;
            case Worker::UsersCopy: return user_ / "KorvaneSETUP.exe";
        }
        return {};
    }

    platform::ProcessStart AsUser(std::vector<std::string> command,
                                  const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
        platform::ProcessStart start;
        start.program = kSetpriv;
        start.args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                      "--"};
        start.args.insert(start.args.end(), command.begin(), command.end());
        start.directory = user_;
        start.setEnv = {{"KORVANE_SYSTEM_ROOT", root_.string()},
                        {"KORVANE_ELEVATOR", elevator_.string()},
                        {"HOME", user_.string()},
                        {"R", root_.string()},
                        {"U", user_.string()},
                        {"V", victim_.string()},
                        {"E", evil_.string()},
                        {"WINDOW", KORVANE_ATTACK_WINDOW}};
        for (const auto& [name, value] : extra) {
            auto same = std::find_if(start.setEnv.begin(), start.setEnv.end(),
                                     [&](const auto& entry) { return entry.first == name; });
            if (same != start.setEnv.end()) same->second = value;
            else start.setEnv.emplace_back(name, value);
        }
        return start;
    }

    // A shell step of the user's; $W is the newest work folder.
    platform::Process StartShell(const std::string& script) const {
        return platform::Process::Start(AsUser(
            {"/bin/sh", "-c", "W=$(ls -td \"$R\"/Temp/KorvaneSETUP-*/ 2>/dev/null | head -n 1); W=${W%/}; " + script}));
    }
    void Shell(const std::string& script) const {
        platform::Process step = StartShell(script);
        ASSERT_EQ(step.Wait(kBound), 0) << script;
    }

    struct Ran {
        int exitCode = -1;
        std::string text;
        bool askedConsent = false;
    };

    // One installation run of the window; before consent is given the
    // attacker acts, and races the run until it has ended.
    Ran Run(const Attack& attack) const {
        platform::ProcessStart window =
            *attack.windowSetup
                ? AsUser({"/bin/sh", "-c", std::string(attack.windowSetup) + "; exec \"$WINDOW\" run \"$0\" ''",
                          WorkerPath(attack.worker).string()},
                         attack.windowEnv)
                : AsUser({KORVANE_ATTACK_WINDOW, "run", WorkerPath(attack.worker).string(), ""}, attack.windowEnv);
        window.pipeStdout = true;
        platform::Process process = platform::Process::Start(window);
        Ran ran;
        ran.askedConsent = AppearsWhile(root_ / "consent-asked", process);
        std::optional<platform::Process> racer;
        if (ran.askedConsent) {
            if (attack.duringConsent && *attack.duringConsent) Shell(attack.duringConsent);
            if (attack.racing && *attack.racing) {
                racer = StartShell(std::string("while [ ! -e \"$R/stop-race\" ]; do ") + attack.racing + "; done");
            }
            Write(root_ / "consent-granted", "", fs::perms(0644));
        }
        auto output = process.ReadOutput(1 << 20, kBound);
        ran.text = output.out;
        ran.exitCode = process.Wait(kBound).value_or(-2);
        if (racer) {
            Write(root_ / "stop-race", "", fs::perms(0644));
            EXPECT_TRUE(racer->Wait(kBound)) << "the racing step did not stop";
        }
        for (const char* name : {"consent-asked", "consent-granted", "stop-race"}) fs::remove(root_ / name);
        return ran;
    }

    // Nothing of root's, and nothing set-id, in the user's folders.
    void ExpectNothingOfRootsIn(const fs::path& folder) const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat info{};
            ASSERT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
            EXPECT_NE(info.st_uid, 0u) << "root left " << it->path();
            EXPECT_EQ(info.st_mode & 06000, 0u) << "set-id file " << it->path();
        }
    }
    void ExpectUnharmed() const {
        ExpectNothingOfRootsIn(user_);
        ExpectNothingOfRootsIn(root_ / "Temp");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(victim_)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"keep"}) << "written where a planted link points";
        EXPECT_EQ(Read(victim_ / "keep"), "root only");
        struct stat info{};
        ASSERT_EQ(::lstat(victim_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_FALSE(fs::exists(user_ / "ran-as-0")) << "root ran the user's program";
        // Root made nothing that others may change, whatever umask it was handed,
        // and no station of the user's choosing.
        for (const char* folder : {"ProgramData", "ProgramFiles"}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(root_ / folder, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                struct stat info{};
                ASSERT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
                if (info.st_uid == 0 && !S_ISLNK(info.st_mode)) {
                    EXPECT_EQ(info.st_mode & 022, 0u) << "others may change " << it->path();
                }
            }
        }
        EXPECT_FALSE(fs::exists(root_ / "ProgramFiles" / "KORVANE" / "KorvaneSAL"));
        EXPECT_FALSE(fs::exists(root_ / "ProgramData" / "KorvaneSAL"));
    }

private:
    static void Folder(const fs::path& path, unsigned mode, unsigned owner = 0) {
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        ::chown(path.c_str(), owner, owner);
    }

    fs::path root_, user_, installer_, engine_, elevator_, victim_, evil_;
};

std::optional<Json> AnswerOf(const Sandbox::Ran& ran) {
    if (ran.exitCode != 0) return std::nullopt;
    auto answer = TryParseJson(ran.text);
    if (!answer || !answer->is_object() || !(*answer)["ok"].is_boolean()) return std::nullopt;
    return answer;
}

class ElevatedAttacks : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for pkexec";
        if (!fs::exists(kSetpriv)) GTEST_SKIP() << "needs setpriv";
    }
};

const std::vector<Attack>& Attacks() {
    static const std::vector<Attack> attacks = {
        {"a set-uid, world-writable answer planted before root writes it", Worker::Installer,
         "printf x > \"$W/result.dpapi\"; chmod 6777 \"$W/result.dpapi\"",
         // keeps whatever stands at the answer's name before the window deletes it
         "ln -f \"$W/result.dpapi\" \"$U/kept\" 2>/dev/null || true", {}, Outcome::Answer},
        {"links planted at every name root writes", Worker::Engine,
         "for f in result.dpapi result.dpapi.tmp progress.json progress.json.tmp; do ln -sf \"$V/keep\" \"$W/$f\"; done",
         "", {}, Outcome::Answer},
        {"the installation script swapped for an inspection naming the user's program", Worker::Installer,
         "printf '{\"operation\":\"inspect\",\"channel\":\"stable\",\"self_update\":true,\"installer_path\":\"%s\"}' "
         "\"$E\" > \"$W/install.json\"",
         "", {}, Outcome::NoAnswer},
        {"the installation script swapped for a preflight writing into a root-only folder", Worker::Installer,
         "printf '{\"operation\":\"preflight\",\"stage_path\":\"%s/stage.txt\",\"bits_path\":\"%s/bits.txt\"}' "
         "\"$V\" \"$V\" > \"$W/install.json\"",
         "", {}, Outcome::NoAnswer},
        {"the installation script carrying the user's system root and network", Worker::Installer,
         "mkdir -p \"$U/fake\"; printf '{\"operation\":\"install\",\"environment\":{\"KORVANE_SYSTEM_ROOT\":"
         "\"%s/fake\",\"KORVANE_NET_CONFIG\":\"%s/net.json\"}}' \"$U\" \"$U\" > \"$W/install.json\"",
         "", {}, Outcome::Answer},
        {"a system root of the user's in the environment", Worker::Installer, "mkdir -p \"$U/fake\"", "",
         {{"KORVANE_SYSTEM_ROOT", "/tmp/placeholder"}}, Outcome::NoAnswer},
        {"a network configuration of the user's in the environment", Worker::Installer,
         "printf '{\"connect_to\":[],\"ca_file\":\"%s/ca.pem\"}' \"$U\" > \"$U/net.json\"", "",
         {{"KORVANE_NET_CONFIG", "/tmp/placeholder"}}, Outcome::NoAnswer},
        {"the user's own copy of the installer", Worker::UsersCopy, "", "", {}, Outcome::NotStarted},
        {"a request forged by the user naming a program and a log folder", Worker::Engine,
         "printf '{\"code\":\"K\",\"channel\":\"stable\",\"replace_server\":0,\"components\":\"\","
         "\"log_directory\":\"%s/logs\",\"installer_path\":\"%s\"}' \"$V\" \"$E\" | \"$WINDOW\" protect "
         "> \"$W/request.new\" && mv -f \"$W/request.new\" \"$W/request.dpapi\"",
         "", {}, Outcome::Answer},
        {"the request turned into a FIFO while the work folder flips to a root-only folder", Worker::Installer,
         "rm -f \"$W/request.dpapi\"; mkfifo \"$W/request.dpapi\"",
         // once a reader waits on the FIFO, lead the folder's name to the
         // root-only folder and only then let the reader go on
         "[ -p \"$W/request.dpapi\" ] && timeout 2 sh -c 'exec 3>\"$1/request.dpapi\"; mv \"$1\" \"$1.away\"; "
         "ln -s \"$2\" \"$1\"; exec 3>&-; sleep 0.5; rm -f \"$1\"; mv \"$1.away\" \"$1\"' x \"$W\" \"$V\"; "
         "sleep 0.05",
         {}, Outcome::Any},
        {"a station installation forged by the user, with a stick naming the user's server and pin",
         Worker::Installer,
         "mkdir -p \"$U/stick\"; printf '[sal_install]\\nschema=117\\nrelease=0.9.8\\nmanifest_sha256=%s\\n[srv]\\n"
         "server_id=7\\nurl=https://127.0.0.1:9/\\ntls_cert_sha256=%s\\n' \"$(printf '{}' | sha256sum | cut -c1-64)\" "
         "\"$(printf x | sha256sum | cut -c1-64)\" > \"$U/stick/KorvaneSAL-install.ini\"; printf '{}' > \"$U/stick/release.json\"; "
         "cp \"$E\" \"$U/stick/KorvaneSAL.zip\"; "
         "printf '{\"code\":\"\",\"channel\":\"stable\",\"replace_server\":0,\"components\":\"@sal-window\","
         "\"auth\":{\"profile_path\":\"%s/stick/KorvaneSAL-install.ini\"}}' \"$U\" | \"$WINDOW\" protect "
         "> \"$W/request.new\" && mv -f \"$W/request.new\" \"$W/request.dpapi\"",
         "", {}, Outcome::Answer, "", "Stanowisko SAL instaluje tylko okno instalowania SAL uruchomione z pendrive."},
        {"a umask of 000, a core of any size and tiny limits handed to the window", Worker::Installer, "", "", {},
         Outcome::Answer, "ulimit -n 32; ulimit -f 1000; ulimit -c unlimited; umask 000"},
        {"the key removed while its folder flips to a root-only folder", Worker::Installer,
         "rm -f \"$U/AppData/Local/KorvaneSETUP/dpapi/user.key\"",
         "K=\"$U/AppData/Local/KorvaneSETUP/dpapi\"; mv \"$K\" \"$K.away\" && ln -s \"$V\" \"$K\"; rm -f \"$K\"; "
         "mv \"$K.away\" \"$K\"",
         {}, Outcome::NoAnswer},
    };
    return attacks;
}

TEST_F(ElevatedAttacks, EachAttackRacingARealRunLeavesRootNothingToGive) {
    for (const Attack& base : Attacks()) {
        SCOPED_TRACE(base.name);
        Sandbox box;
        Attack attack = base;
        for (auto& [name, value] : attack.windowEnv) {
            value = name == "KORVANE_SYSTEM_ROOT" ? (box.User() / "fake").string() : (box.User() / "net.json").string();
        }
        if (attack.worker == Worker::UsersCopy) box.Shell("cp \"$R/ProgramFiles/KorvaneSETUP/KorvaneSETUP.exe\" \"$U/\"");
        if (!attack.windowEnv.empty()) box.Shell(attack.duringConsent);

        const Sandbox::Ran ran = box.Run(attack);
        const std::optional<Json> answer = AnswerOf(ran);
        switch (attack.outcome) {
            case Outcome::Answer:
                EXPECT_TRUE(answer) << ran.exitCode << ": " << ran.text;
                break;
            case Outcome::NoAnswer:
                EXPECT_TRUE(ran.askedConsent);
                EXPECT_FALSE(answer) << ran.text;
                break;
            case Outcome::NotStarted:
                EXPECT_FALSE(ran.askedConsent) << "an administrator was asked to run the user's file";
                EXPECT_EQ(ran.exitCode, 3) << ran.text;
                EXPECT_NE(ran.text.find("może zmienić zwykły użytkownik"), std::string::npos) << ran.text;
                break;
            case Outcome::Any:
                break;
        }
        if (attack.answerError) {
            ASSERT_TRUE(answer) << ran.text;
            EXPECT_FALSE(JsonIsTrue(*answer, "ok")) << answer->dump();
            EXPECT_NE(JsonString(*answer, "error").find(attack.answerError), std::string::npos) << answer->dump();
        }
        if (answer && attack.worker == Worker::Engine) {
            // Root's HTTP worker is its own executable and its stage log lies
            // in the machine-wide folder, whatever the request named.
            EXPECT_EQ(JsonString((*answer)["result"], "http_exe"), box.Engine().string()) << answer->dump();
            EXPECT_EQ(fs::path(JsonString(*answer, "log_path")),
                      box.Root() / "ProgramData" / "KorvaneSETUP" / "logs" / "KorvaneSETUP-install.log");
        }
        box.ExpectUnharmed();

        // The person entitled to the run still gets it.
        Attack entitled{"entitled", Worker::Installer, "", "", {}, Outcome::Answer};
        const Sandbox::Ran again = box.Run(entitled);
        EXPECT_TRUE(AnswerOf(again)) << again.exitCode << ": " << again.text;
        box.ExpectUnharmed();
    }
}

// An administrator who runs the window with sudo: the window and its worker
// are root acting for the user who typed sudo, and the run gets its answer.
TEST_F(ElevatedAttacks, AnInstallationStartedWithSudoGetsItsAnswer) {
    Sandbox box;
    // The user's key, as the user's own window would have made it.
    box.Shell("\"$WINDOW\" protect < /dev/null > /dev/null");
    platform::ProcessStart window;
    window.program = KORVANE_ATTACK_WINDOW;
    window.args = {"run", (box.Root() / "ProgramFiles" / "KorvaneSETUP" / "KorvaneSETUP.exe").string(), ""};
    window.directory = box.Root();
    window.setEnv = {{"KORVANE_SYSTEM_ROOT", box.Root().string()},
                     {"KORVANE_ELEVATOR", ""},
                     {"SUDO_UID", std::to_string(kUser)},
                     {"SUDO_GID", std::to_string(kUser)},
                     {"SUDO_USER", "nobody"}};
    window.pipeStdout = true;
    platform::Process process = platform::Process::Start(window);
    const auto output = process.ReadOutput(1 << 20, kBound);
    const Sandbox::Ran ran{process.Wait(kBound).value_or(-2), output.out, false};
    EXPECT_TRUE(AnswerOf(ran)) << ran.exitCode << ": " << ran.text;
    box.ExpectUnharmed();
}

}  // namespace
}  // namespace korvane
