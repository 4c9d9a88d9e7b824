// The tunnel probe over a real route: two network namespaces joined by a veth
// pair, the health endpoint on 10.50.0.1:8788 in one, the probe in the
// other. 10.x exists only inside the namespaces. Needs root and `ip netns`.
#include "common/Json.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/Facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

CommandResult RunCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    platform::ProcessStart start;
    start.program = args.front();
    start.args.assign(args.begin() + 1, args.end());
    start.pipeStdout = true;
    start.pipeStderr = true;
    platform::Process process = platform::Process::Start(start);
    platform::ProcessOutput output = process.ReadOutput(1 << 16, limit);
    auto code = process.Wait(limit);
    if (!code) process.Terminate(124);
    return {code.value_or(124), output.out + output.err};
}

class TunnelNamespaces : public testing::Test {
protected:
    void SetUp() override {
        KORVANE_NEED_FACILITY(platform::CurrentUserId() == 0, "network namespaces need root");
        KORVANE_NEED_FACILITY(platform::FindProgram("ip").has_value(), "no ip program");
        RemoveNamespaces();
        KORVANE_NEED_FACILITY(RunCommand({"ip", "netns", "add", vps_}).exitCode == 0, "ip netns is unavailable");
        created_ = true;
        Must({"ip", "netns", "add", school_});
        // The pair is created straight inside the namespaces: nothing appears on the host.
        Must({"ip", "link", "add", tag_ + "a", "netns", vps_, "type", "veth", "peer", "name", tag_ + "b", "netns",
              school_});
        for (const auto& [ns, dev, address] : {std::tuple{vps_, tag_ + "a", std::string("10.50.0.1/24")},
                                               std::tuple{school_, tag_ + "b", std::string("10.50.0.2/24")}}) {
            Must({"ip", "-n", ns, "link", "set", "lo", "up"});
            Must({"ip", "-n", ns, "addr", "add", address, "dev", dev});
            Must({"ip", "-n", ns, "link", "set", dev, "up"});
        }
        requestLog_ = test::WriteTempFile("tunnel-requests-" + tag_ + ".log", "");
    }

    void TearDown() override {
        if (server_.Valid()) server_.Terminate(0);
        if (created_) RemoveNamespaces();
    }

    void RemoveNamespaces() {
        RunCommand({"ip", "netns", "del", vps_});
        RunCommand({"ip", "netns", "del", school_});
    }

    void Must(const std::vector<std::string>& args) {
        CommandResult result = RunCommand(args);
        ASSERT_EQ(result.exitCode, 0) << args[1] << " " << args[2] << ": " << result.out;
    }

    void StartHealth(const std::string& mode) {
        platform::ProcessStart start;
        start.program = "ip";
        start.args = {"netns", "exec", vps_, KORVANE_TUNNEL_HELPER, "serve", "10.50.0.1", "8788", mode,
                      requestLog_.string()};
        start.pipeStdout = true;
        server_ = platform::Process::Start(start);
        std::string said;
        for (int i = 0; i < 100 && said.find('\n') == std::string::npos && server_.StdoutFd() >= 0; ++i)
            said += server_.ReadOutput(256, 100ms).out;
        ASSERT_EQ(said, "ready\n");
    }

    Json Probe(const std::string& ini = "") {
        CommandResult result = RunCommand({"ip", "netns", "exec", school_, KORVANE_TUNNEL_HELPER, "probe", ini}, 30s);
        EXPECT_EQ(result.exitCode, 0) << result.out;
        auto answer = TryParseJson(result.out);
        EXPECT_TRUE(answer && answer->is_object()) << result.out;
        return answer ? *answer : Json::object();
    }

    std::string Requests() const {
        std::ifstream in(requestLog_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string Profile(const std::string& wgAddress) const {
        return test::WriteTempFile("KorvaneSRV-" + tag_ + ".ini", "[installation]\r\nwg_address=" + wgAddress + "\r\n")
            .string();
    }

    const std::string tag_ = "kvt" + std::to_string(platform::CurrentProcessId() % 100000);
    const std::string vps_ = tag_ + "-vps";
    const std::string school_ = tag_ + "-school";
    bool created_ = false;
    std::filesystem::path requestLog_;
    platform::Process server_;
};

TEST_F(TunnelNamespaces, FreshEchoConfirmsTheTunnel) {
    StartHealth("echo");
    Json withoutProfile = Probe();
    EXPECT_EQ(withoutProfile["ok"], true) << withoutProfile.dump();
    EXPECT_EQ(withoutProfile["error"], "");

    Json ownAddress = Probe(Profile("10.50.0.2"));
    EXPECT_EQ(ownAddress["ok"], true) << ownAddress.dump();
    EXPECT_EQ(Requests().size(), 2 * std::string("/tunnel/health?nonce=0123456789abcdef0123456789abcdef\n").size());
}

TEST_F(TunnelNamespaces, RouteFromAnotherAddressSendsNoRequest) {
    StartHealth("echo");
    Json answer = Probe(Profile("10.50.0.7"));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "Exception: Brak trasy przez przypisany lokalny WireGuard. Nie użyto tunelu routera.");
    EXPECT_EQ(Requests(), "");
}

TEST_F(TunnelNamespaces, StaleAnswerIsRefused) {
    StartHealth("wrong");
    Json answer = Probe();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "Nieprawidłowa odpowiedź endpointu lub identyfikator próby");
}

TEST_F(TunnelNamespaces, NoEndpointIsAnOsError) {
    Json answer = Probe();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"].get<std::string>().rfind("EOSError: ", 0), 0u) << answer.dump();
}

}  // namespace
}  // namespace korvane::net
