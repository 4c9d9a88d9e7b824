// The tunnel probe over a real route: two network namespaces joined by a veth
// pair, the health endpoint on 10.50.0.1:8788 in one, the probe in the
// other. 10.x exists only inside the namespaces. Needs root and `ip netns`.
#include "common/Json.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/Netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

using test::CommandResult;
using test::MustRun;
using test::RunCommand;

class TunnelNamespaces : public testing::Test {
protected:
    void SetUp() override {
        KORVANE_NEED_NETNS(namespaces_, vps_);
        ASSERT_TRUE(namespaces_.Add(school_));
        // The pair is created straight inside the namespaces: nothing appears on the host.
        MustRun({"ip", "link", "add", tag_ + "a", "netns", vps_, "type", "veth", "peer", "name", tag_ + "b", "netns",
              school_});
        // In each namespace, loopback is brought up, then the address is added to the veth end,
        // and only then is that end set up.
        for (const auto& [ns, dev, address] : {std::tuple{vps_, tag_ + "a", std::string("10.50.0.1/24")},
                                               std::tuple{school_, tag_ + "b", std::string("10.50.0.2/24")}}) {
            MustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
            MustRun({"ip", "-n", ns, "addr", "add", address, "dev", dev});
            MustRun({"ip", "-n", ns, "link", "set", dev, "up"});
        }
        // The request log starts empty, so Requests() shows only what this test's probes caused.
        requestLog_ = test::WriteTempFile("tunnel-requests-" + tag_ + ".log", "");
    }

    void TearDown() override {
        // Guarded by Valid() because NoEndpointIsAnOsError never starts a server.
        if (server_.Valid()) server_.Terminate(0);
        namespaces_.RemoveAll();
    }

    void StartHealth(const std::string& mode) {
        test::StartReadyInNetns(vps_, {KORVANE_TUNNEL_HELPER, "serve", "10.50.0.1", "8788", mode, requestLog_.string()},
                                server_);
    }

    // Runs the helper inside the school namespace. An empty ini is still passed as an argv entry,
    // and the helper treats it as "no profile". If the output does not parse, an empty object is
    // returned, so the callers' field checks fail instead of the test crashing.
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

    // Writes an INI with CRLF line endings whose wg_address is the local address the probe must
    // route from.
    std::string Profile(const std::string& wgAddress) const {
        return test::WriteTempFile("KorvaneSRV-" + tag_ + ".ini", "[installation]\r\nwg_address=" + wgAddress + "\r\n")
            .string();
    }

    const std::string tag_ = test::UniqueNetnsTag("kvt");
    const std::string vps_ = tag_ + "-vps";
    const std::string school_ = tag_ + "-school";
    test::NetnsSet namespaces_;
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
    // Two probes should log two lines. Each is "/tunnel/health?nonce=" (21 characters) plus a
    // 32-character nonce plus a newline, which is 54 bytes, so the log should total 108 bytes.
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
    // No health server is started here, so the connection itself fails and the error must begin
    // with "EOSError: ".
    Json answer = Probe();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"].get<std::string>().rfind("EOSError: ", 0), 0u) << answer.dump();
}

}  // namespace
}  // namespace korvane::net
