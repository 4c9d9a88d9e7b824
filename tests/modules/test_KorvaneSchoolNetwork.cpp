// The school server's ports and LAN address: the port search on real
// exclusive listeners (in a network namespace of this test's own), and the
// LAN address rule on tables of routes and interface addresses.
#include "common/Errors.h"
#include "modules/School/KorvaneSchoolLan.h"
#include "modules/School/KorvaneSchoolPorts.h"
#include "tests/support/Failure.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

namespace korvane {
namespace {

using test::Failure;

constexpr const char* kNoPort = "Brak wolnego portu SRV.";
constexpr const char* kBadRange = "Nieprawidlowy zakres portow SRV.";
constexpr const char* kNoDiscovery = "Brak wolnego portu wykrywania nowego SRV. Nie zatrzymano starego serwera.";
constexpr const char* kBadDiscoveryRange = "Nieprawidlowy zakres portow wykrywania SRV.";
constexpr const char* kNoLan = "Nie rozpoznano jednoznacznego lokalnego adresu szkolnego serwera.";

// A socket bound on all addresses, held for the test's lifetime.
class Holder {
public:
    // bound_ is true only when every step succeeds: the socket is created, it binds to the port on
    // every IPv4 address, and, for TCP only, it listens with a backlog of one; a UDP socket holds
    // its port by being bound. The && chain stops at the first failure, so a failed socket() never
    // reaches bind(). A Holder is built even when binding fails, so callers must check Bound().
    Holder(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // sin_port and sin_addr are in network byte order, hence htons and htonl on the host
        // values.
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
    }
    // Closing the descriptor frees the port, so a port stays held only while its Holder lives,
    // which at most is to the end of the test's lambda.
    ~Holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so two objects can never close the same descriptor.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool Bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// Runs `body` on a thread of its own in a fresh network namespace, so the
// machine's own listeners (and other tests) never meet the port search.
void InOwnNetwork(const std::function<void()>& body) {
    // failure is written on the worker thread and read only after join(), which orders the write
    // before the read.
    std::string failure;
    std::thread([&] {
        // unshare acts on the calling thread, so only this worker enters the new namespace and the
        // test's own thread keeps the machine's network. It needs administrator rights; without
        // them the reason is recorded instead of running body.
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "no network namespace of our own (needs root)";
            return;
        }
        body();
    }).join();
    // The skip is issued here, on the test's own thread after the join, so a machine without
    // namespaces reports the test as skipped rather than failed.
    if (!failure.empty()) GTEST_SKIP() << failure;
}

TEST(SetupPorts, SkipsPortsHeldByOtherListeners) {
    InOwnNetwork([] {
        std::vector<std::unique_ptr<Holder>> held;
        for (int port : {8787, 8788, 8789}) held.push_back(std::make_unique<Holder>(SOCK_STREAM, port));
        // Asserting before the search means a port that could not be held fails loudly instead of
        // shifting every expected number.
        for (const auto& holder : held) ASSERT_TRUE(holder->Bound());
        const KorvaneSetupPorts ports = GetSetupPorts();
        EXPECT_EQ(ports.http, 8790);
        EXPECT_EQ(ports.tls, 8791);
        EXPECT_EQ(ports.live, 8792);
        EXPECT_EQ(ports.discovery, 18160);
    });
}

// Trace: http takes 8787 because a UDP socket does not hold the TCP port. tls takes 8788. live
// starts after 8788, finds 8789 taken and takes 8790. discovery takes 18160 because a TCP listener
// does not hold the UDP port.
TEST(SetupPorts, EachPortSearchedAfterThePreviousAndDiscoveryOnUdp) {
    InOwnNetwork([] {
        // A UDP socket on 8787 does not hold the TCP port; a TCP listener on
        // 18160 does not hold the UDP one.
        Holder udpOnHttp(SOCK_DGRAM, 8787), tlsTaken(SOCK_STREAM, 8789), tcpOnDiscovery(SOCK_STREAM, 18160),
            discoveryTaken(SOCK_DGRAM, 18161);
        const KorvaneSetupPorts ports = GetSetupPorts();
        EXPECT_EQ(ports.http, 8787);
        EXPECT_EQ(ports.tls, 8788);
        EXPECT_EQ(ports.live, 8790);
        EXPECT_EQ(ports.discovery, 18160);
        // With 18160 now held and 18161 already held, the discovery search moves on to 18162.
        Holder discoveryNowTaken(SOCK_DGRAM, 18160);
        EXPECT_EQ(GetSetupPorts().discovery, 18162);
    });
}

TEST(SetupPorts, AllDiscoveryPortsTakenStops) {
    InOwnNetwork([] {
        std::vector<std::unique_ptr<Holder>> held;
        // Ten UDP sockets fill the discovery range 18160..18169, so nothing is left and the
        // expected failure is kNoDiscovery.
        for (int port = 18160; port <= 18169; ++port) held.push_back(std::make_unique<Holder>(SOCK_DGRAM, port));
        for (const auto& holder : held) ASSERT_TRUE(holder->Bound());
        EXPECT_EQ(Failure([] { GetSetupPorts(); }), kNoDiscovery);
    });
}

// The search bounds on a table of taken ports.
TEST(SetupPorts, SearchBounds) {
    // Each case is a start port and a set of taken ports for a fake probe. expected is either the
    // port in decimal or the failure text, so both outcomes compare as one string.
    struct Case {
        const char* name;
        int start;
        std::set<int> taken;
        std::string expected;  // the port, or the failure
    } cases[] = {
        {"first free", 8787, {}, "8787"},
        {"hundredth port is the last tried", 8787, [] {
             std::set<int> s;
             // 8787..8885 is 99 taken ports, so 8886 is the hundredth one tried and the first free
             // one.
             for (int p = 8787; p < 8886; ++p) s.insert(p);
             return s;
         }(), "8886"},
        {"a hundred taken", 8787, [] {
             std::set<int> s;
             // All hundred ports from 8787 to 8886 are taken, so the search fails; the size check
             // below shows that no 101st port is tried.
             for (int p = 8787; p < 8887; ++p) s.insert(p);
             return s;
         }(), kNoPort},
        {"never above 65535", 65530, {65530, 65531, 65532, 65533, 65534, 65535}, kNoPort},
        {"65535 itself", 65535, {}, "65535"},
        {"below 1024", 1023, {}, kBadRange},
        {"above 65535", 65536, {}, kBadRange},
        {"zero", 0, {}, kBadRange},
    };
    for (const auto& c : cases) {
        std::vector<int> tried;
        // The first callable records each port it is asked about and calls it free unless it is in
        // taken. The second answers true for every port. Only the first callable's ports are
        // checked against the bounds.
        KorvanePortProbe probe{[&](int port) {
                                   tried.push_back(port);
                                   return !c.taken.contains(port);
                               },
                               [](int) { return true; }};
        std::string got;
        try {
            got = std::to_string(FindSetupTcpPort(probe, c.start));
        } catch (const SetupError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
        // These bounds hold whatever the result: no port above 65535 and no more than a hundred
        // tries. The 65530 case stops at 65535 after only six tries.
        for (int port : tried) EXPECT_LE(port, 65535) << c.name;
        EXPECT_LE(tried.size(), 100u) << c.name;
    }
    // With every port free, these calls can fail only on their range checks: a discovery range
    // given backwards, one as low as 80..90, and a start of 70000.
    const KorvanePortProbe allFree{[](int) { return true; }, [](int) { return true; }};
    EXPECT_EQ(Failure([&] { FindSetupDiscoveryPort(allFree, 18169, 18160); }), kBadDiscoveryRange);
    EXPECT_EQ(Failure([&] { FindSetupDiscoveryPort(allFree, 80, 90); }), kBadDiscoveryRange);
    EXPECT_EQ(Failure([&] { GetSetupPorts(allFree, 70000); }), kBadRange);
}

platform::Ipv4Route Default(std::string alias, std::string gateway = "192.168.1.1") {
    return {"0.0.0.0/0", std::move(gateway), std::move(alias)};
}

TEST(SetupLanAddress, RuleOnTables) {
    using Addresses = std::map<std::string, std::vector<std::string>>;
    struct Case {
        const char* name;
        std::vector<platform::Ipv4Route> routes;
        Addresses addresses;
        std::string expected;  // the address, or the failure
    } cases[] = {
        {"one gateway, one private address",
         {Default("eth0"), {"192.168.1.0/24", "0.0.0.0", "eth0"}},
         {{"eth0", {"192.168.1.20"}}},
         "192.168.1.20"},
        {"interface without gateway ignored",
         {Default("eth0"), {"10.1.0.0/16", "0.0.0.0", "eth1"}},
         {{"eth0", {"10.0.0.5"}}, {"eth1", {"10.1.0.7"}}},
         "10.0.0.5"},
        {"172.16/12 is private", {Default("eth0", "172.20.0.1")}, {{"eth0", {"172.20.0.9"}}}, "172.20.0.9"},
        {"two adapters with gateways", {Default("eth0"), Default("wlan0", "10.0.0.1")},
         {{"eth0", {"192.168.1.20"}}, {"wlan0", {"10.0.0.8"}}}, kNoLan},
        {"two gateways on one adapter count once", {Default("eth0"), Default("eth0", "192.168.1.2")},
         {{"eth0", {"192.168.1.20"}}}, "192.168.1.20"},
        {"two addresses on the adapter", {Default("eth0")}, {{"eth0", {"192.168.1.20", "192.168.1.21"}}}, kNoLan},
        {"public address refused", {Default("eth0", "203.0.113.1")}, {{"eth0", {"203.0.113.5"}}}, kNoLan},
        {"172.32 is not private", {Default("eth0", "172.32.0.1")}, {{"eth0", {"172.32.0.5"}}}, kNoLan},
        {"tunnel interface excluded", {Default("eth0"), Default("KorvaneSchool", "10.50.0.1")},
         {{"eth0", {"192.168.1.20"}}, {"KorvaneSchool", {"10.50.1.7"}}}, "192.168.1.20"},
        {"only the tunnel has a gateway", {Default("KorvaneSchool", "10.50.0.1")},
         {{"KorvaneSchool", {"10.50.1.7"}}}, kNoLan},
        {"on-link default route is no gateway", {Default("ppp0", "0.0.0.0"), Default("eth0")},
         {{"ppp0", {"10.9.9.9"}}, {"eth0", {"192.168.1.20"}}}, "192.168.1.20"},
        {"no default route", {{"192.168.1.0/24", "0.0.0.0", "eth0"}}, {{"eth0", {"192.168.1.20"}}}, kNoLan},
        {"gateway adapter without address", {Default("eth0")}, {}, kNoLan},
    };
    for (const auto& c : cases) {
        // The view pairs the routes with a lookup from alias to addresses. An alias missing from
        // the table yields an empty list, which is how "gateway adapter without address" is shown.
        KorvaneLanView view{c.routes, [&](std::string_view alias) {
                                const auto found = c.addresses.find(std::string(alias));
                                return found == c.addresses.end() ? std::vector<std::string>{} : found->second;
                            }};
        std::string got;
        try {
            got = GetSetupLanAddress(view);
        } catch (const SetupError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace korvane
