// The LAN search between two network namespaces of this test: the broadcast
// reaches the reference school server's responder on its subnet, and its
// answer comes back with the sender's address. No datagram leaves them.
#include "common/Json.h"
#include "tests/support/Netns.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvane {
namespace {

TEST(LanDiscovery, TheSchoolServerAnswersTheBroadcastOnItsSubnet) {
    test::NetnsSet namespaces;
    const std::string tag = test::UniqueNetnsTag("kld");
    const std::string installer = tag + "i", school = tag + "s";
    KORVANE_NEED_NETNS(namespaces, installer);
    ASSERT_TRUE(namespaces.Add(school));
    // The pair is created with each end already placed in its namespace: tag+a in the installer's
    // and tag+b in the school's.
    test::MustRun({"ip", "link", "add", tag + "a", "netns", installer, "type", "veth", "peer", "name", tag + "b",
                   "netns", school});
    test::MustRun({"ip", "-n", installer, "addr", "add", "192.168.77.20/24", "dev", tag + "a"});
    test::MustRun({"ip", "-n", school, "addr", "add", "192.168.77.10/24", "dev", tag + "b"});
    // Both loopback and the veth end are brought up in each namespace; the search's local report
    // is later expected to list the veth address alone.
    for (const std::string& ns : {installer, school}) {
        test::MustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
        test::MustRun({"ip", "-n", ns, "link", "set", ns == installer ? tag + "a" : tag + "b", "up"});
    }
    const std::string helper = KORVANE_TEST_LAN_HELPER;
    platform::Process responder;
    platform::ProcessStart start;
    start.program = "ip";
    // Port 18161 and server id 7 come back below: the search scans the ports around 18161 and the
    // answer must carry server_id 7.
    start.args = {"netns", "exec", school, helper, "respond", "18161", "7"};
    start.pipeStdin = true;
    start.pipeStdout = true;
    responder = platform::Process::Start(start);
    std::string said;
    // Polls up to 100 times at 100 ms, about ten seconds, until the first newline; searching
    // before "ready" could send the broadcast before anything listens.
    for (int i = 0; i < 100 && said.find('\n') == std::string::npos; ++i) {
        said += responder.ReadOutput(64, std::chrono::milliseconds(100)).out;
    }
    ASSERT_EQ(said, "ready\n");

    const test::CommandResult search = test::RunCommand({"ip", "netns", "exec", installer, helper, "search", "18161"});
    // Closing stdin ends the responder's read loop so it exits, with the wait bounded to five
    // seconds.
    responder.CloseStdin();
    responder.Wait(std::chrono::seconds(5));
    ASSERT_EQ(search.exitCode, 0) << search.out;
    std::istringstream lines(search.out);
    std::string line;
    bool answered = false, local = false;
    while (std::getline(lines, line)) {
        // Each output line is one JSON object: a sender with the raw answer body, or a local
        // address with its prefix.
        const Json item = *TryParseJson(line);
        if (item.contains("sender")) {
            EXPECT_EQ(item["sender"], "192.168.77.10");
            const Json body = *TryParseJson(item["body"].get<std::string>());
            EXPECT_EQ(body, (Json{{"protocol", "korvane-installer-discovery-v1"},
                                  {"cmd", "candidate"},
                                  {"nonce", "n1"},
                                  {"server_id", 7}}));
            answered = true;
        }
        if (item.contains("local")) {
            EXPECT_EQ(item, (Json{{"local", "192.168.77.20"}, {"prefix", 24}})) << "127.0.0.1 is never ours";
            local = true;
        }
    }
    EXPECT_TRUE(answered) << search.out;
    EXPECT_TRUE(local) << search.out;
}

}  // namespace
}  // namespace korvane
