// The kernel's routes as the platform reads and changes them, inside a
// network namespace made for the test: the table with on-link, gateway and
// multipath routes, the route one destination takes, an interface's
// addresses, and the tunnel service's own changes. Needs root and `ip netns`.
#include "platform/Routes.h"
#include "tests/support/Netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace korvane::platform {
namespace {

class Routes : public testing::Test {
protected:
    // rt0 gets one address and rt1 gets two. That gives one address to use as a source and two to
    // list, and the second one shows up as a /32 route.
    void SetUp() override {
        KORVANE_NEED_NETNS(netns_, ns_);
        for (const auto& name : {"rt0", "rt1"}) ASSERT_NO_FATAL_FAILURE(AddLink(name, true));
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "link", "set", "lo", "up"}));
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "addr", "add", "192.168.7.2/24", "dev", "rt0"}));
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "addr", "add", "192.168.8.2/24", "dev", "rt1"}));
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "addr", "add", "192.168.8.3/24", "dev", "rt1"}));
    }

    // A veth pair made straight inside the namespace (the far end stays there).
    void AddLink(const std::string& name, bool up) {
        // Both ends of the veth pair are created directly inside the namespace, named name and
        // name + "p".
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "link", "add", name, "netns", ns_, "type", "veth", "peer", "name",
                                               name + "p", "netns", ns_}));
        // The peer is always brought up, so name carries traffic as soon as it is up itself.
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "link", "set", name + "p", "up"}));
        // tun7 is left down so that the helper's "up" command must raise it.
        if (up) {
            ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "link", "set", name, "up"}));
        }
    }

    test::CommandResult Helper(const std::vector<std::string>& args) {
        // The helper runs inside the namespace through `ip netns exec` and calls the platform
        // functions there, so they see only this namespace's links and routes.
        std::vector<std::string> command{"ip", "netns", "exec", ns_, KORVANE_TEST_ROUTES_HELPER};
        command.insert(command.end(), args.begin(), args.end());
        return test::RunCommand(command);
    }

    std::vector<std::string> Lines(const std::vector<std::string>& args) {
        const auto result = Helper(args);
        // Any non-zero exit is reported with the helper's output. The lines are returned even
        // then.
        EXPECT_EQ(result.exitCode, 0) << result.out;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    bool HasRoute(const std::string& line) {
        const auto routes = Lines({"routes"});
        return std::find(routes.begin(), routes.end(), line) != routes.end();
    }

    const std::string ns_ = test::UniqueNetnsTag("kvrt");
    test::NetnsSet netns_;
};

TEST_F(Routes, TableHoldsEveryKindOfRoute) {
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "route", "add", "default", "via", "192.168.7.1"}));
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "route", "add", "10.50.0.0/16", "dev", "rt1"}));
    // A multipath route with next hops on rt0 and rt1 must give one line per next hop.
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "route", "add", "10.60.0.0/16", "nexthop", "via",
                                           "192.168.7.9", "dev", "rt0", "nexthop", "via", "192.168.8.9", "dev",
                                           "rt1"}));
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "route", "add", "blackhole", "10.70.0.0/16"}));
    // The route is added in table 77 rather than the main table, yet the expected list includes
    // it.
    ASSERT_NO_FATAL_FAILURE(
        test::MustRun({"ip", "-n", ns_, "route", "add", "10.80.0.0/16", "via", "192.168.7.5", "table", "77"}));

    const auto routes = Lines({"routes"});
    for (const std::string expected : {
             "0.0.0.0/0 192.168.7.1 rt0",  "192.168.7.0/24 0.0.0.0 rt0", "10.50.0.0/16 0.0.0.0 rt1",
             "10.60.0.0/16 192.168.7.9 rt0", "10.60.0.0/16 192.168.8.9 rt1",
             "10.80.0.0/16 192.168.7.5 rt0",  // another table counts too
             "192.168.8.3/32 0.0.0.0 rt1",    // the local table's own addresses
             "127.0.0.0/8 0.0.0.0 lo",
         }) {
        EXPECT_NE(std::find(routes.begin(), routes.end(), expected), routes.end()) << expected;
    }
    // A route that leaves through no interface is no route of an adapter.
    for (const auto& line : routes) EXPECT_EQ(line.find("10.70.0.0"), std::string::npos) << line;
}

TEST_F(Routes, LookupNamesInterfaceAndSource) {
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", ns_, "route", "add", "10.50.0.1/32", "dev", "rt1", "src",
                                           "192.168.8.3"}));
    EXPECT_EQ(Lines({"find", "10.50.0.1"}), std::vector<std::string>{"rt1 192.168.8.3"});
    EXPECT_EQ(Lines({"find", "192.168.7.44"}), std::vector<std::string>{"rt0 192.168.7.2"});
    EXPECT_EQ(Lines({"find", "10.99.0.1"}), std::vector<std::string>{"none"});  // no default route here
    EXPECT_EQ(Lines({"find", "not-an-address"}), std::vector<std::string>{"none"});
    // Addresses come back in the order they were added. An interface that does not exist gives no
    // lines and exit 0, not an error.
    EXPECT_EQ(Lines({"addresses", "rt1"}), (std::vector<std::string>{"192.168.8.2", "192.168.8.3"}));
    EXPECT_TRUE(Lines({"addresses", "absent0"}).empty());
}

TEST_F(Routes, ChangesOnItsOwnInterface) {
    // tun7 is created down, and the helper itself must give it its address, bring it up and add
    // its route.
    ASSERT_NO_FATAL_FAILURE(AddLink("tun7", false));
    EXPECT_EQ(Helper({"add-address", "tun7", "10.50.1.7", "32"}).exitCode, 0);
    // Adding an address or route that is already there succeeds again with exit 0.
    EXPECT_EQ(Helper({"add-address", "tun7", "10.50.1.7", "32"}).exitCode, 0);  // already there: fine
    EXPECT_EQ(Helper({"up", "tun7"}).exitCode, 0);
    EXPECT_EQ(Helper({"add-route", "tun7", "10.50.0.1", "32"}).exitCode, 0);
    EXPECT_EQ(Helper({"add-route", "tun7", "10.50.0.1", "32"}).exitCode, 0);
    EXPECT_TRUE(HasRoute("10.50.0.1/32 0.0.0.0 tun7"));
    // The lookup now leaves through tun7, with the /32 address just added as its source.
    EXPECT_EQ(Lines({"find", "10.50.0.1"}), std::vector<std::string>{"tun7 10.50.1.7"});
    EXPECT_EQ(Lines({"addresses", "tun7"}), std::vector<std::string>{"10.50.1.7"});

    // A missing interface fails with exit 1 and a message naming it.
    const auto missing = Helper({"up", "absent0"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "error: Interfejs sieciowy absent0 nie istnieje.\n");
    // An address with a trailing dot is rejected, and the message quotes the address exactly as it
    // was given.
    const auto bad = Helper({"add-route", "tun7", "10.50.0.1.", "32"});
    EXPECT_EQ(bad.out, "error: Nieprawidlowy adres IPv4 (10.50.0.1.).\n");
}

}  // namespace
}  // namespace korvane::platform
