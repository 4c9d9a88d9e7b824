// The firewall records filter: as the table "inet korvane", inside network
// namespaces of the test (a school server, a LAN host, the central
// platform's tunnel end); the host's own ruleset is never touched.
#include "platform/FirewallRules.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "platform/Process.h"
#include "tests/support/Netns.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a single-port rule with a fixed program path and no interface or local address.
FirewallRule Rule(std::string name, std::string protocol, int port, std::vector<std::string> remote) {
    FirewallRule rule;
    rule.name = std::move(name);
    rule.program = "/opt/KORVANE/KorvaneSRV/KorvaneSRV.exe";
    rule.protocol = std::move(protocol);
    rule.localPorts = {port};
    rule.remoteAddresses = std::move(remote);
    return rule;
}

// The gateway rule is tied to the tunnel interface, one local address and one remote. The TLS and
// discovery rules accept LocalSubnet.
std::vector<FirewallRule> SchoolRules() {
    std::vector<FirewallRule> rules;
    rules.push_back(Rule("KorvaneSETUP-SRV-gateway", "TCP", 8787, {"10.50.0.1"}));
    rules.back().interfaceAlias = "KorvaneSchool";
    rules.back().localAddress = "10.50.1.7";
    rules.push_back(Rule("KorvaneSETUP-SRV-TLS", "TCP", 8788, {"LocalSubnet"}));
    rules.push_back(Rule("KorvaneSETUP-discovery", "UDP", 18160, {"LocalSubnet"}));
    return rules;
}

// The table text is created, deleted and rebuilt in one go: declaring the table first keeps the
// delete from failing when no table exists. LocalSubnet expands to the given subnets in sorted
// order. Loopback is accepted first, and after the accepts every port of the rules is dropped,
// grouped by protocol.
TEST(FirewallNftables, TheTableAllowsWhatTheRulesAllowAndDropsTheRestOfTheirPorts) {
    EXPECT_EQ(FirewallNftablesText(SchoolRules(), {"192.168.77.0/24", "10.9.0.0/16"}),
              "table inet korvane\n"
              "delete table inet korvane\n"
              "table inet korvane {\n"
              "  chain input {\n"
              "    type filter hook input priority filter; policy accept;\n"
              "    iif \"lo\" accept\n"
              "    # KorvaneSETUP-SRV-gateway\n"
              "    iifname \"KorvaneSchool\" ip daddr 10.50.1.7 ip saddr { 10.50.0.1 } tcp dport { 8787 } accept\n"
              "    # KorvaneSETUP-SRV-TLS\n"
              "    ip saddr { 10.9.0.0/16, 192.168.77.0/24 } tcp dport { 8788 } accept\n"
              "    # KorvaneSETUP-discovery\n"
              "    ip saddr { 10.9.0.0/16, 192.168.77.0/24 } udp dport { 18160 } accept\n"
              "    tcp dport { 8787, 8788 } drop\n"
              "    udp dport { 18160 } drop\n"
              "  }\n"
              "}\n");
    // No rules: the table goes, and nothing else is said.
    EXPECT_EQ(FirewallNftablesText({}, {}), "table inet korvane\ndelete table inet korvane\n");
    // A value that is no address, port or interface never reaches the text.
    struct Case {
        const char* what;
        FirewallRule rule;
    };
    // Each case breaks one field in a way that could inject text into the ruleset.
    std::vector<Case> cases;
    cases.push_back({"an address with a rule after it", Rule("x", "TCP", 1, {"1.2.3.4 } accept; tcp dport { 22"})});
    cases.push_back({"a subnet that is no subnet", Rule("x", "TCP", 1, {"10.0.0.0/33"})});
    cases.push_back({"a port out of range", Rule("x", "TCP", 65536, {"LocalSubnet"})});
    cases.push_back({"another protocol", Rule("x", "ICMP", 1, {"LocalSubnet"})});
    cases.push_back({"an interface name with a quote", Rule("x", "TCP", 1, {"10.50.0.1"})});
    cases.back().rule.interfaceAlias = "a\" accept";
    cases.push_back({"a prefix length with a line end", Rule("x", "TCP", 1, {"10.0.0.0/24\n"})});
    cases.push_back({"an interface name with a line end", Rule("x", "TCP", 1, {"10.50.0.1"})});
    cases.back().rule.interfaceAlias = "KorvaneSchool\n";
    // Every bad value must throw SetupError rather than produce a ruleset.
    for (const auto& c : cases) EXPECT_THROW(FirewallNftablesText({c.rule}, {}), SetupError) << c.what;
}

class FirewallInNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        // Each namespace is named tag_ plus the host name, so concurrent runs do not clash.
        for (const char* host : {"srv", "lan", "vps"}) KORVANE_NEED_NETNS(namespaces_, tag_ + host);
        KORVANE_NEED_FACILITY(FindProgram("nft").has_value(), std::string("nft is not installed"));
        // The LAN: the school server and another computer.
        MustRun({"ip", "link", "add", tag_ + "l0", "netns", tag_ + "srv", "type", "veth", "peer", "name", tag_ + "l1",
                 "netns", tag_ + "lan"});
        // The tunnel: an interface named as ours, its other end the central platform's.
        MustRun({"ip", "link", "add", "KorvaneSchool", "netns", tag_ + "srv", "type", "veth", "peer", "name",
                 tag_ + "t1", "netns", tag_ + "vps"});
        In("srv", {"ip", "addr", "add", "192.168.77.1/24", "dev", tag_ + "l0"});
        In("lan", {"ip", "addr", "add", "192.168.77.2/24", "dev", tag_ + "l1"});
        In("srv", {"ip", "addr", "add", "10.50.1.7/16", "dev", "KorvaneSchool"});
        In("vps", {"ip", "addr", "add", "10.50.0.1/16", "dev", tag_ + "t1"});
        // Brings each link up together with loopback in its namespace; loopback is needed for the
        // check from srv to 127.0.0.1.
        for (const auto& [host, link] : std::vector<std::pair<std::string, std::string>>{
                 {"srv", tag_ + "l0"}, {"srv", "KorvaneSchool"}, {"lan", tag_ + "l1"}, {"vps", tag_ + "t1"}}) {
            In(host, {"ip", "link", "set", link, "up"});
            In(host, {"ip", "link", "set", "lo", "up"});
        }
        // The central platform reaches the server's LAN address through the tunnel too.
        In("vps", {"ip", "route", "add", "192.168.77.0/24", "dev", tag_ + "t1"});
        // The listener runs in srv on the two TCP ports the rules cover.
        test::StartReadyInNetns(tag_ + "srv", {KORVANE_TEST_FIREWALL_HELPER, "listen", "8787", "8788"}, listener_);
    }
    // Stops the listener, if it started, and waits up to 5 seconds for it to exit.
    void TearDown() override {
        if (listener_.Valid()) {
            listener_.Terminate(0);
            listener_.Wait(5s);
        }
    }

    // Prefixes the command so it runs inside the named namespace.
    void In(const std::string& host, std::vector<std::string> command) {
        command.insert(command.begin(), {"ip", "netns", "exec", tag_ + host});
        MustRun(command);
    }
    // Only standard output is returned, which for create and remove is empty on success and
    // carries any error text.
    std::string Helper(const std::string& host, const std::vector<std::string>& args) {
        std::vector<std::string> command{"ip", "netns", "exec", tag_ + host, KORVANE_TEST_FIREWALL_HELPER};
        command.insert(command.end(), args.begin(), args.end());
        return test::RunCommand(command).out;
    }
    std::string Connect(const std::string& from, const std::string& to, int port) {
        return Helper(from, {"connect", to, std::to_string(port)});
    }
    // Writes the JSON keys that RuleFromJson reads, and keeps the records in the test's own
    // folder.
    std::string Create(const FirewallRule& rule) {
        Json j = {{"name", rule.name}, {"protocol", rule.protocol}, {"ports", rule.localPorts},
                  {"remote", rule.remoteAddresses}, {"interface", rule.interfaceAlias}, {"local", rule.localAddress}};
        return Helper("srv", {"create", (root_.Path() / "firewall").string(), WriteJson(j)});
    }
    std::string Tables(const std::string& host) {
        return test::RunCommand({"ip", "netns", "exec", tag_ + host, "nft", "list", "tables"}).out;
    }
    // Wraps the support call so a failure inside it also stops the test.
    static void MustRun(const std::vector<std::string>& command) { ASSERT_NO_FATAL_FAILURE(test::MustRun(command)); }

    test::TempRoot root_;
    // A tag unique to this test, prefixing every namespace name.
    const std::string tag_ = test::UniqueNetnsTag("kfw");
    test::NetnsSet namespaces_;
    Process listener_;
};

TEST_F(FirewallInNamespaces, TheGatewayPortIsOpenOnlyThroughTheTunnelAndNothingIsLeftAfterwards) {
    // The host's tables are recorded first so the end can check they are unchanged.
    const std::string hostTables = test::RunCommand({"nft", "list", "tables"}).out;
    // Without rules everything reaches the server.
    EXPECT_EQ(Connect("lan", "192.168.77.1", 8787), "open\n");

    // Empty output means each create succeeded.
    for (const auto& rule : SchoolRules()) ASSERT_EQ(Create(rule), "") << rule.name;
    EXPECT_THAT(Tables("srv"), HasSubstr("table inet korvane"));
    // The LAN is now refused on the gateway port, which is open only to the tunnel remote on the
    // tunnel address and interface.
    EXPECT_EQ(Connect("lan", "192.168.77.1", 8787), "closed\n") << "the LAN reached the gateway port";
    EXPECT_EQ(Connect("vps", "192.168.77.1", 8787), "closed\n") << "the gateway port answers only on the tunnel address";
    EXPECT_EQ(Connect("vps", "10.50.1.7", 8787), "open\n") << "the central platform's tunnel address";
    EXPECT_EQ(Connect("lan", "192.168.77.1", 8788), "open\n") << "the LAN port stays open to the LAN";
    // 8788 accepts only LocalSubnet, and the vps address lies outside the LAN.
    EXPECT_EQ(Connect("vps", "10.50.1.7", 8788), "closed\n") << "the LAN port is no tunnel port";
    EXPECT_EQ(Connect("srv", "127.0.0.1", 8787), "open\n") << "the server's own checks go through loopback";

    // A rule of the same name stays refused and changes nothing.
    EXPECT_THAT(Create(SchoolRules().front()), HasSubstr("już istnieje"));
    for (const auto& rule : SchoolRules()) {
        ASSERT_EQ(Helper("srv", {"remove", (root_.Path() / "firewall").string(), rule.name}), "") << rule.name;
    }
    // Removing the last rule leaves no korvane table behind.
    EXPECT_THAT(Tables("srv"), Not(HasSubstr("korvane")));
    EXPECT_EQ(Connect("lan", "192.168.77.1", 8787), "open\n");
    EXPECT_EQ(test::RunCommand({"nft", "list", "tables"}).out, hostTables) << "the host's ruleset changed";
}

}  // namespace
}  // namespace korvane::platform
