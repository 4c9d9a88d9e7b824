// The machine's firewall rules and scheduled tasks as record stores, and the
// exclusive port checks of the school server.
#include "platform/FirewallRules.h"
#include "platform/Ports.h"
#include "platform/ScheduledTasks.h"

#include "common/Errors.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets every field the round-trip test compares except profiles, direction and action, which stay
// at the struct's own values; the store reads those back as "Any", "Inbound" and "Allow". Each
// other field gets a value that cannot be mistaken for an empty default.
FirewallRule Rule(std::string name, std::string program) {
    FirewallRule rule;
    rule.name = std::move(name);
    rule.displayName = "Wyświetlana " + rule.name;
    rule.program = std::move(program);
    rule.protocol = "TCP";
    rule.localPorts = {8787};
    rule.remoteAddresses = {"10.50.0.1"};
    rule.interfaceAlias = "KorvaneSchool";
    rule.localAddress = "10.50.0.7";
    return rule;
}

// The store is opened over a folder path that the test never creates itself. Find and List on the
// fresh store give nothing rather than failing.
TEST(FirewallRuleStore, KeepsEveryFieldAndNamesWithoutRegardToCase) {
    test::TempRoot root;
    const fs::path folder = root.Path() / "firewall";
    auto rules = OpenFirewallRules(folder);
    EXPECT_FALSE(rules->Find("KorvaneSETUP-SRV-gateway"));
    EXPECT_TRUE(rules->List().empty());

    const FirewallRule written = Rule("KorvaneSETUP-SRV-gateway", "/opt/KORVANE/KorvaneSRV/KorvaneSRV.exe");
    rules->Create(written);
    // Only the permission bits (st_mode & 0777) are compared, so the directory type bits in
    // st_mode do not affect the check. The mode is read after the first Create.
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "only the owner may enter the rule store";

    // A second store over the same folder reads what the first wrote.
    const auto read = OpenFirewallRules(folder)->Find("korvanesetup-srv-GATEWAY");
    // The name is looked up in a different letter case through a second, newly opened store. A hit
    // shows both that names match regardless of case and that the first store's Create reached the
    // folder.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, written.name);
    EXPECT_EQ(read->displayName, written.displayName);
    EXPECT_EQ(read->program, written.program);
    EXPECT_EQ(read->protocol, "TCP");
    EXPECT_EQ(read->localPorts, std::vector<int>{8787});
    EXPECT_EQ(read->remoteAddresses, std::vector<std::string>{"10.50.0.1"});
    EXPECT_EQ(read->profiles, "Any");
    EXPECT_EQ(read->direction, "Inbound");
    EXPECT_EQ(read->action, "Allow");
    EXPECT_EQ(read->interfaceAlias, "KorvaneSchool");
    EXPECT_EQ(read->localAddress, "10.50.0.7");

    // A name that differs only in letter case counts as taken, so Create throws SetupError. The
    // differently named rule that follows brings List to two entries.
    EXPECT_THROW(rules->Create(Rule("KORVANESETUP-SRV-GATEWAY", "/other")), SetupError) << "the name is taken";
    rules->Create(Rule("Obca regula", "/usr/bin/other"));
    EXPECT_EQ(rules->List().size(), 2u);
    // Remove does not throw when the rule is already gone. After it, the one rule left is
    // identified by its program path, not its name.
    rules->Remove("KorvaneSETUP-SRV-gateway");
    rules->Remove("KorvaneSETUP-SRV-gateway");  // already gone: fine
    ASSERT_EQ(rules->List().size(), 1u);
    EXPECT_EQ(rules->List().front().program, "/usr/bin/other");
}

TEST(FirewallRuleStore, RefusesUnsafeNamesAndALinkedFolder) {
    test::TempRoot root;
    auto rules = OpenFirewallRules(root.Path() / "firewall");
    // The names are empty, a parent-directory escape, a path separator, embedded and trailing line
    // ends, and a 200-character name. Both Create and Find must throw SetupError for each one;
    // Find may not just answer "not found".
    const std::vector<std::string> names{"", "../escape", "a/b", "line\nbreak", "ends-with-a-line-end\n", std::string(200, 'a')};
    for (const std::string& name : names) {
        EXPECT_THROW(rules->Create(Rule(name, "/p")), SetupError) << name;
        EXPECT_THROW(rules->Find(name), SetupError) << name;
    }
    // The store is opened through a symlinked folder. Create must throw, and the link's target
    // must stay empty, so nothing was written through the link before the refusal.
    fs::create_directory(root.Path() / "elsewhere");
    fs::create_directory_symlink(root.Path() / "elsewhere", root.Path() / "linked");
    EXPECT_THROW(OpenFirewallRules(root.Path() / "linked")->Create(Rule("x", "/p")), SetupError);
    EXPECT_TRUE(fs::is_empty(root.Path() / "elsewhere"));
}

// The second action has empty arguments and must still survive storage. Creating the same task
// twice throws, and Find matches the name regardless of case. A stored task comes back with
// trigger "AtStartup" and enabled set.
TEST(ScheduledTaskStore, CreatesFindsDisablesAndRemoves) {
    test::TempRoot root;
    auto tasks = OpenScheduledTasks(root.Path() / "tasks");
    ScheduledTask task;
    task.name = "KorvaneSETUP-SRV";
    task.actions = {{"/opt/KORVANE/KorvaneSRV/KorvaneSRV.exe", "-service"}, {"/usr/bin/other", ""}};
    tasks->Create(task);
    EXPECT_THROW(tasks->Create(task), SetupError);

    auto found = tasks->Find("korvanesetup-srv");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->actions.size(), 2u);
    EXPECT_EQ(found->actions[0].program, "/opt/KORVANE/KorvaneSRV/KorvaneSRV.exe");
    EXPECT_EQ(found->actions[0].arguments, "-service");
    EXPECT_EQ(found->trigger, "AtStartup");
    EXPECT_TRUE(found->enabled);

    // SetEnabled changes only the flag, and Find sees the change. On an unknown name it throws
    // instead of doing nothing.
    tasks->SetEnabled("KorvaneSETUP-SRV", false);
    EXPECT_FALSE(tasks->Find("KorvaneSETUP-SRV")->enabled);
    EXPECT_THROW(tasks->SetEnabled("missing", false), SetupError);
    tasks->Remove("KorvaneSETUP-SRV");
    EXPECT_FALSE(tasks->Find("KorvaneSETUP-SRV"));
    EXPECT_TRUE(tasks->List().empty());
}

// A socket bound on all IPv4 addresses at a port the kernel chose.
struct HeldPort {
    // Stays -1 when the socket call fails.
    int fd = -1;
    int port = 0;
    // Binding to port 0 (sin_port left zero) makes the kernel pick a free port. When listen is
    // true, a TCP socket also starts accepting connections, so the port counts as held by a
    // server.
    HeldPort(int type, bool listen) {
        fd = ::socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (listen) ::listen(fd, 1);
        // getsockname reports the port the kernel picked, in network byte order, so ntohs converts
        // it before storing it in port.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // Closes whatever fd holds. A test that closed the socket itself sets fd to -1 first, so the
    // same descriptor is not closed twice.
    ~HeldPort() { ::close(fd); }
};

TEST(PortBindFailure, NamesTheTakenPortAndItsProtocol) {
    {
        HeldPort held(SOCK_STREAM, true);
        // The TCP message is compared word for word, including the port number and the errno name.
        const auto failure = TcpPortBindFailure(held.port);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, "Port TCP " + std::to_string(held.port) + " jest zajęty przez inny program (EADDRINUSE).");
        // TcpPortAvailable must agree with TcpPortBindFailure and report the held port as taken.
        EXPECT_FALSE(TcpPortAvailable(held.port));
    }
    {
        // A UDP socket holds its port just by being bound, without listen. Only the leading part
        // of the message is checked.
        HeldPort held(SOCK_DGRAM, false);
        const auto failure = UdpPortBindFailure(held.port);
        ASSERT_TRUE(failure);
        EXPECT_THAT(*failure, HasSubstr("Port UDP " + std::to_string(held.port) + " jest zajęty"));
    }
    int freePort = 0;
    {
        // The probe socket is closed when its scope ends, so the kernel-chosen port it reported is
        // expected to be free afterwards.
        HeldPort probe(SOCK_STREAM, false);
        freePort = probe.port;
    }
    EXPECT_FALSE(TcpPortBindFailure(freePort));
    // Port 0 and 70000 (above 65535) are not real ports, and both are reported as failures rather
    // than as free.
    EXPECT_TRUE(TcpPortBindFailure(0));
    EXPECT_TRUE(UdpPortBindFailure(70000));
}

// A server that asked only for port reuse (as the school server's HTTP
// library does) and was stopped after answering leaves its side of the
// connection in TIME_WAIT: the port is free for it again, not "in use".
TEST(PortBindFailure, APastConnectionOfAStoppedServerDoesNotHoldThePort) {
    const int on = 1;
    // Only SO_REUSEPORT is set, not SO_REUSEADDR, matching a server that asked only for port
    // reuse.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // accept gives a second socket on the listener's port, and that socket is the one that will
    // enter TIME_WAIT.
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    // This check runs while the listener is still open, so it must report the port as taken.
    EXPECT_TRUE(TcpPortBindFailure(port)) << "a listening server holds its port";
    // The server closes first, so its side waits in TIME_WAIT.
    ::close(served);
    // recv returning 0 means the client has received the server's FIN. The client then closes its
    // own end, which completes the close and leaves the server side in TIME_WAIT.
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    ::close(listener);
    // The last acknowledgement may still be on its way through loopback.
    std::optional<std::string> failure = TcpPortBindFailure(port);
    // Retries up to 200 times every 10 ms, about two seconds, and stops as soon as the port is
    // reported free.
    for (int i = 0; i < 200 && failure; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failure = TcpPortBindFailure(port);
    }
    EXPECT_FALSE(failure) << *failure;

    // A live connection on the port still holds it.
    HeldPort held(SOCK_STREAM, true);
    // The connection is made to the second listener's port, which the kernel chose, and is
    // accepted before the listener is closed.
    const int live = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = htons(static_cast<unsigned short>(held.port));
    ASSERT_EQ(::connect(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(held.fd, nullptr, nullptr);
    ::close(held.fd);
    // The listener is closed by hand, so fd is set to -1 for the destructor. Only the accepted and
    // connecting sockets remain on the port, and they must still make it count as taken.
    held.fd = -1;
    EXPECT_TRUE(TcpPortBindFailure(held.port)) << "an open connection holds the port";
    ::close(accepted);
    ::close(live);
}

}  // namespace
}  // namespace korvane::platform
