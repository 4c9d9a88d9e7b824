// A school server installed for real on a computer whose PID 1 is systemd:
// a real systemd boots in namespaces of the test that share the school's
// network namespace, the installation runs inside it with no sandbox root
// (so programs land in /opt, records in /var/lib, services as units), from
// a copy of the installer in a "Downloads" folder that is deleted
// afterwards. systemd restarts a killed server and tunnel, the firewall
// table keeps the LAN off the gateway port, and after a reboot of that
// systemd the database, the tunnel and the server come back by themselves.
#include "common/Json.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "tests/support/Netns.h"
#include "tests/support/SystemdNamespace.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "KORVANEDEMOSZKOLA2025ABCD";
constexpr const char* kEmail = "sekretariat@demo.korvane.pl";
constexpr const char* kPin = "482913";
const std::vector<std::string> kUnits = {"KorvaneDB.service", "WireGuardTunnel-KorvaneSchool.service",
                                         "KorvaneSRV.service", "korvane-firewall.service"};

std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// One value of an INI text: the first "key=" line after "[section]".
std::string IniValue(const std::string& text, const std::string& section, const std::string& key) {
    std::istringstream lines(text);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '[') inside = line == "[" + section + "]";
        else if (inside && line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

class SchoolServerUnderSystemd : public testing::Test {
protected:
    void SetUp() override {
        KORVANE_NEED_FACILITY(test::NetnsUnavailable().empty(), test::NetnsUnavailable());
        const std::string why = test::SystemdNamespace::Unavailable();
        KORVANE_NEED_FACILITY(why.empty(), why);
        for (const char* tool : {"wg", "wireguard-go", "mariadbd", "nft", "curl"}) {
            KORVANE_NEED_FACILITY(platform::FindProgram(tool).has_value(), std::string(tool) + " is not installed");
        }
        const auto prepared = test::RunCommand({"env", "KORVANE_CENTRAL_RELEASE=" KORVANE_TEST_RELEASE, "bash",
                                                (test::SourceDir() / "tools/demo/start-central.sh").string(),
                                                "--prepare", KORVANE_TEST_BUILD_DIR, release_.string()},
                                               300s);
        ASSERT_EQ(prepared.exitCode, 0) << prepared.out;
        ASSERT_NO_FATAL_FAILURE(Namespaces({"up", state_.string()}));
        started_ = true;
        std::map<std::string, std::string> env;
        std::istringstream lines(Slurp(state_ / "netns.env"));
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        Json data = Json::parse(Slurp(release_ / "central-data.json"));
        data["vps"] = {{"public_key", env["KORVANE_CENTRAL_WG_PUBLIC_KEY"]},
                       {"endpoint", env["KORVANE_CENTRAL_WG_ENDPOINT"]}};
        platform::WriteFileAtomic(state_ / "central-data.json", WriteJson(data));
        ASSERT_NO_FATAL_FAILURE(Namespaces({"start-central", state_.string(), KORVANE_TEST_BUILD_DIR,
                                            (state_ / "central-data.json").string(),
                                            (release_ / "downloads").string(), (release_ / "pki").string()}));
        const auto lan = test::RunCommand(NamespacesCommand({"add-host", state_.string(), "lan", "9"}));
        ASSERT_EQ(lan.exitCode, 0) << lan.out;

        test::SystemdNamespace::Options options;
        options.netns = prefix_ + "-school";
        // The package records: the tools are checked against them.
        options.readOnly = {test::SourceDir(), state_, release_ / "pki", "/var/lib/dpkg"};
        const fs::path build = KORVANE_TEST_BUILD_DIR;
        if (build.lexically_relative(test::SourceDir()).string().starts_with("..")) options.readOnly.push_back(build);
        systemd_.emplace(temp_.Path() / "systemd", options);
        const auto setup = systemd_->Setup();
        ASSERT_EQ(setup.exitCode, 0) << setup.out;
        const auto booted = systemd_->Boot();
        ASSERT_EQ(booted.exitCode, 0) << booted.out;
    }

    void TearDown() override {
        if (systemd_) systemd_->Teardown();
        if (started_) test::RunCommand(NamespacesCommand({"down", state_.string()}));
    }

    std::vector<std::string> NamespacesCommand(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"env", "KORVANE_NETNS_PREFIX=" + prefix_,
                                         "KORVANE_CENTRAL_OWNER_PID=" + std::to_string(platform::CurrentProcessId()),
                                         "bash", (test::SourceDir() / "tools/netns/setup-namespaces.sh").string()};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
    void Namespaces(const std::vector<std::string>& args) { ASSERT_NO_FATAL_FAILURE(test::MustRun(NamespacesCommand(args))); }
    test::CommandResult OnHost(const std::string& host, const std::vector<std::string>& command) {
        std::vector<std::string> args{"exec", state_.string(), host};
        args.insert(args.end(), command.begin(), command.end());
        return test::RunCommand(NamespacesCommand(args));
    }

    // A command on the school server: inside the systemd namespace, with a
    // clean environment as an administrator's shell would have.
    test::CommandResult Inside(const std::vector<std::string>& command,
                               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        std::vector<std::string> args{"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
        args.insert(args.end(), command.begin(), command.end());
        return systemd_->Exec(args, limit);
    }
    std::string Show(const std::string& unit, const std::string& property) {
        return Trimmed(Inside({"systemctl", "show", "-p", property, "--value", unit}).out);
    }
    int MainPid(const std::string& unit) { return std::atoi(Show(unit, "MainPID").c_str()); }
    bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }

    // The installation as the window runs it, with the installer the person
    // started from a folder of theirs; the secrets go in on standard input.
    Json Install(const std::string& installer) {
        const Json secrets = {{"code", kKey}, {"auth", {{"mode", "first"}, {"email", kEmail}, {"pin", kPin}}}};
        const std::string script = "mkdir -p /root/window && cd /root/window && printf '%s' \"$1\" | "
                                   "KORVANE_NET_CONFIG=\"$2\" \"$3\" \"$4\"";
        const auto ran = Inside({"sh", "-c", script, "sh", WriteJson(secrets), (state_ / "net-config.json").string(),
                                 KORVANE_TEST_DRIVER, installer},
                                600s);
        const auto answer = TryParseJson(ran.out.substr(ran.out.find('{') == std::string::npos ? 0 : ran.out.find('{')));
        if (!answer || !answer->is_object()) {
            ADD_FAILURE() << "the driver said: " << ran.out;
            return Json::object();
        }
        return *answer;
    }

    // What a person checks after a reboot: every unit up, the server ready
    // with its database, the central platform's health through the tunnel.
    void ExpectServerBack() {
        for (const auto& unit : kUnits) EXPECT_EQ(Show(unit, "ActiveState"), "active") << unit;
        const std::string ini = Slurp(systemd_->Root() / "opt/KORVANE/KorvaneSRV/KorvaneSRV.ini");
        const std::string port = IniValue(ini, "server", "port");
        ASSERT_FALSE(port.empty()) << ini;
        ASSERT_TRUE(WaitFor([&] {
            const auto health = Inside({"curl", "-s", "--max-time", "3", "http://127.0.0.1:" + port + "/api/v1/health"});
            const auto body = TryParseJson(health.out);
            return body && JsonString(*body, "server_status") == "ready" && JsonString(*body, "database_status") == "ok";
        })) << "KorvaneSRV did not report a ready database";
        ASSERT_TRUE(WaitFor([&] {
            const auto tunnel = Inside({"curl", "-s", "--max-time", "3", "http://10.50.0.1:8788/tunnel/health?nonce=0123456789abcdef0123456789abcdef"});
            return tunnel.out.find("korvane-wg-health-v1") != std::string::npos;
        })) << "the tunnel did not come back";
    }

    test::TempRoot temp_;
    const fs::path release_ = temp_.Path() / "release";
    const fs::path state_ = temp_.Path() / "netns";
    const std::string prefix_ = test::UniqueNetnsTag("kvd");
    bool started_ = false;
    std::optional<test::SystemdNamespace> systemd_;
};

TEST_F(SchoolServerUnderSystemd, ComesBackAfterCrashesAndAReboot) {
    // The installer as the person started it: a copy in their Downloads folder.
    ASSERT_EQ(Inside({"sh", "-c", "mkdir -p /root/Downloads && cp \"$1\" /root/Downloads/KorvaneSETUP.exe", "sh",
                      test::InstallerExecutable().string()})
                  .exitCode,
              0);
    const Json installed = Install("/root/Downloads/KorvaneSETUP.exe");
    ASSERT_EQ(installed.value("ok", false), true) << WriteJson(installed);
    const std::string message = JsonString(installed["result"], "message");
    EXPECT_THAT(message, StartsWith("Przygotowano KorvaneSRV i KorvaneDB"));
    EXPECT_THAT(message, Not(HasSubstr(platform::kServicesNotStartedAtBoot)));
    EXPECT_EQ(installed["result"]["root"], "/opt/KORVANE");

    // Units an administrator recognises: enabled, running, in the journal.
    for (const auto& unit : kUnits) {
        EXPECT_EQ(Show(unit, "UnitFileState"), "enabled") << unit;
        EXPECT_EQ(Show(unit, "ActiveState"), "active") << unit;
    }
    EXPECT_THAT(Show("KorvaneSRV.service", "Requires"), HasSubstr("KorvaneDB.service"));
    EXPECT_THAT(Show("KorvaneSRV.service", "Requires"), HasSubstr("WireGuardTunnel-KorvaneSchool.service"));
    EXPECT_THAT(Inside({"journalctl", "-u", "WireGuardTunnel-KorvaneSchool.service", "-o", "cat", "--no-pager"}).out,
                HasSubstr("Tunel KorvaneSchool dziala"));
    // The database server runs as its own system account, which owns its data.
    EXPECT_EQ(Show("KorvaneDB.service", "User"), "korvane-db");
    const std::string dbUid = Trimmed(Inside({"id", "-u", "korvane-db"}).out);
    ASSERT_FALSE(dbUid.empty());
    EXPECT_NE(dbUid, "0");
    EXPECT_EQ(Trimmed(Inside({"getent", "passwd", "korvane-db"}).out).substr(0, 11), "korvane-db:");
    EXPECT_THAT(Inside({"getent", "passwd", "korvane-db"}).out, HasSubstr(":/usr/sbin/nologin"));
    EXPECT_EQ(Trimmed(Inside({"awk", "/^Uid:/ {print $2}", "/proc/" + std::to_string(MainPid("KorvaneDB.service")) + "/status"}).out),
              dbUid);
    EXPECT_EQ(Trimmed(Inside({"stat", "-c", "%u", "/opt/KORVANE/KorvaneDB/data"}).out), dbUid);
    EXPECT_EQ(Trimmed(Inside({"stat", "-c", "%u", "/opt/KORVANE/KorvaneDB/private"}).out), "0");
    // The tunnel runs root's copy of the installer, not the one the person started.
    EXPECT_THAT(Show("WireGuardTunnel-KorvaneSchool.service", "ExecStart"),
                HasSubstr("argv[]=/opt/KorvaneSETUP/KorvaneSETUP.exe --wireguard-tunnel-service"));
    ASSERT_EQ(Inside({"rm", "/root/Downloads/KorvaneSETUP.exe"}).exitCode, 0);

    // The gateway port: from the LAN nothing, from the central platform's tunnel address the server.
    const std::string ini = Slurp(systemd_->Root() / "opt/KORVANE/KorvaneSRV/KorvaneSRV.ini");
    const std::string port = IniValue(ini, "server", "port");
    const std::string tunnelAddress = IniValue(ini, "installation", "wg_address");
    const std::string tlsPort = IniValue(ini, "tls", "port");
    ASSERT_FALSE(port.empty());
    const auto fromLan = OnHost("lan", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                        "http://10.77.0.2:" + port + "/api/v1/health"});
    EXPECT_NE(fromLan.exitCode, 0) << "the LAN reached the gateway port: " << fromLan.out;
    const auto fromTunnel = OnHost("central", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                               "http://" + tunnelAddress + ":" + port + "/api/v1/health"});
    EXPECT_EQ(fromTunnel.out, "200") << "the central platform did not reach the gateway port";
    const auto tlsFromLan = OnHost("lan", {"bash", "-c", "exec 3<>/dev/tcp/10.77.0.2/" + tlsPort});
    EXPECT_EQ(tlsFromLan.exitCode, 0) << "the LAN port is closed to the LAN: " << tlsFromLan.out;

    // A killed server and a killed tunnel are started again by systemd.
    for (const std::string unit : {"KorvaneSRV.service", "WireGuardTunnel-KorvaneSchool.service"}) {
        const int pid = MainPid(unit);
        ASSERT_GT(pid, 0) << unit;
        Inside({"kill", "-KILL", std::to_string(pid)});
        EXPECT_TRUE(WaitFor([&] { return MainPid(unit) > 0 && MainPid(unit) != pid; })) << unit << " was not restarted";
    }
    ExpectServerBack();

    // A reboot: everything comes back without the installer.
    const auto rebooted = systemd_->Reboot();
    ASSERT_EQ(rebooted.exitCode, 0) << rebooted.out;
    ExpectServerBack();
    const auto boots = Inside({"journalctl", "--list-boots", "--no-pager", "-q"});
    EXPECT_EQ(std::count(boots.out.begin(), boots.out.end(), '\n'), 2) << boots.out;
    const auto fromLanAfter = OnHost("lan", {"curl", "-s", "--max-time", "2", "http://10.77.0.2:" + port + "/api/v1/health"});
    EXPECT_NE(fromLanAfter.exitCode, 0) << "the firewall table did not come back at boot";
}

}  // namespace
}  // namespace korvane
