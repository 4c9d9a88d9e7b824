// The tunnel probe's answer rules and its HTTP exchange against a loopback
// stand-in of the health endpoint (the real route is tested in namespaces).
#include "common/Regex.h"
#include "common/Utf.h"
#include "net/uSrvTunnel.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::net {
namespace {

using test::LoopbackServer;

const std::string kNonce = "0123456789abcdef0123456789abcdef";

// Acceptance requires ok to be the boolean true, service to match exactly in lower case, and the
// nonce to equal the expected one case-sensitively. Key order and extra keys do not matter.
// Duplicated keys, a top-level array, non-JSON, a 3-character nonce and a body over 2048
// characters are all refused.
TEST(TunnelHealthAnswer, OnlyTheExactEchoCounts) {
    struct Case {
        std::string body;
        std::string nonce;
        bool valid;
    } cases[] = {
        {R"({"ok":true,"service":"korvane-wg-health-v1","nonce":")" + kNonce + R"("})", kNonce, true},
        {R"({"nonce":")" + kNonce + R"(","service":"korvane-wg-health-v1","ok":true,"x":1})", kNonce, true},
        {R"({"ok":"true","service":"korvane-wg-health-v1","nonce":")" + kNonce + R"("})", kNonce, false},
        {R"({"ok":1,"service":"korvane-wg-health-v1","nonce":")" + kNonce + R"("})", kNonce, false},
        {R"({"ok":false,"service":"korvane-wg-health-v1","nonce":")" + kNonce + R"("})", kNonce, false},
        {R"({"ok":true,"service":"KORVANE-WG-HEALTH-V1","nonce":")" + kNonce + R"("})", kNonce, false},
        {R"({"ok":true,"service":"korvane-wg-health-v1","nonce":")" + AsciiUpper(kNonce) + R"("})", kNonce, false},
        {R"({"ok":true,"service":"korvane-wg-health-v1","nonce":"ffffffffffffffffffffffffffffffff"})", kNonce, false},
        {R"({"ok":true,"service":"korvane-wg-health-v1"})", kNonce, false},
        {R"({"ok":true,"service":"korvane-wg-health-v1","nonce":"ffffffffffffffffffffffffffffffff","nonce":")" + kNonce +
             R"("})",
         kNonce, false},  // a duplicated nonce, the last one right
        {R"({"ok":true,"ok":true,"service":"korvane-wg-health-v1","nonce":")" + kNonce + R"("})", kNonce, false},
        {R"([{"ok":true}])", kNonce, false},
        {"not json", kNonce, false},
        {R"({"ok":true,"service":"korvane-wg-health-v1","nonce":"abc"})", "abc", false},  // nonce of 3
        {R"({"ok":true,"service":"korvane-wg-health-v1","nonce":")" + kNonce + R"(","pad":")" +
             std::string(2000, 'p') + R"("})",
         kNonce, false},  // over 2048 characters
    };
    // substr(0, 100) keeps failure messages short for the 2000-character padding case.
    for (const Case& c : cases) EXPECT_EQ(IsValidHealthAnswer(c.body, c.nonce), c.valid) << c.body.substr(0, 100);
}

// The regex pins the length at 32 and the digits to lower case; two consecutive calls must differ.
TEST(TunnelNonce, ThirtyTwoLowerCaseHexDigitsNewEachTime) {
    static const Regex kHex("^[0-9a-f]{32}$");
    std::string first = NewTunnelNonce();
    EXPECT_TRUE(kHex.Matches(first));
    EXPECT_NE(first, NewTunnelNonce());
}

// Builds a well-formed answer around whatever nonce the request carried, so it is valid exactly
// when the probe's own nonce was sent.
std::string Echo(const httplib::Request& request) {
    return R"({"ok":true,"service":"korvane-wg-health-v1","nonce":")" + request.get_param_value("nonce") + R"("})";
}

class TunnelProbeLoopback : public testing::Test {
protected:
    // The nonce and two request headers are recorded before the handler runs, so tests can check
    // what the probe sent.
    void Serve(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        server_.Http().Get("/tunnel/health", [this, handler](const httplib::Request& request, httplib::Response& response) {
            seenNonce_ = request.get_param_value("nonce");
            userAgent_ = request.get_header_value("User-Agent");
            cacheControl_ = request.get_header_value("Cache-Control");
            handler(request, response);
        });
        server_.Start();
    }

    // The default ini is a path that does not exist, so the probe runs without a profile and is
    // aimed straight at the loopback server's port.
    bool Probe(std::string& error, const std::filesystem::path& ini = "/nonexistent/KorvaneSRV.ini") {
        TunnelProbeOptions options;
        options.iniPath = ini;
        options.peer = "127.0.0.1";
        options.port = static_cast<std::uint16_t>(server_.Port());
        // elapsed starts at 99999 so the bound of 15000 below fails unless ProbeTunnel overwrites
        // it.
        std::uint32_t elapsed = 99999;
        bool ok = ProbeTunnel(elapsed, error, options);
        EXPECT_LT(elapsed, 15000u);
        return ok;
    }

    LoopbackServer server_;
    std::string seenNonce_, userAgent_, cacheControl_;
};

TEST_F(TunnelProbeLoopback, EchoedNonceConfirmsWithoutAProfile) {
    Serve([](const httplib::Request& request, httplib::Response& response) {
        response.set_content(Echo(request), "application/json");
    });
    // error is preset to "stale" to show that a successful probe clears it.
    std::string error = "stale";
    EXPECT_TRUE(Probe(error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(seenNonce_.size(), 32u);
    EXPECT_EQ(userAgent_, "KORVANE-SRV-Tunnel/1");
    EXPECT_EQ(cacheControl_, "no-cache");
}

TEST(TunnelProbeFailures, CarryTheirTexts) {
    // Each failure needs its own endpoint behaviour: one server per case.
    struct Case {
        const char* name;
        std::function<void(const httplib::Request&, httplib::Response&)> handler;
        std::string error;
    } cases[] = {
        {"redirect",
         [](const httplib::Request&, httplib::Response& response) {
             response.status = 301;
             // Location points at port 1 on loopback; the expected error shows the probe reports
             // the 301 instead of following it.
             response.set_header("Location", "http://127.0.0.1:1/");
         },
         "Exception: HTTP 301 (przekierowania są zabronione)"},
        {"2049 bytes",
         [](const httplib::Request&, httplib::Response& response) {
             // 2049 bytes is one byte over the 2048-byte limit named in the expected error.
             response.set_content(std::string(2049, ' '), "application/json");
         },
         "Exception: Odpowiedź przekracza 2048 bajtów"},
        {"another nonce",
         [](const httplib::Request&, httplib::Response& response) {
             response.set_content(
                 R"({"ok":true,"service":"korvane-wg-health-v1","nonce":"ffffffffffffffffffffffffffffffff"})",
                 "application/json");
         },
         "Nieprawidłowa odpowiedź endpointu lub identyfikator próby"},
        {"ok as text",
         [](const httplib::Request& request, httplib::Response& response) {
             std::string body = Echo(request);
             // The first "true" in Echo's body is ok's value, since ok is written first; quoting
             // it turns ok into a string while the nonce stays correct.
             body.replace(body.find("true"), 4, "\"true\"");
             response.set_content(body, "application/json");
         },
         "Nieprawidłowa odpowiedź endpointu lub identyfikator próby"},
    };
    for (const Case& c : cases) {
        // The server is declared inside the loop, so each case gets a new port and the server is
        // destroyed at the end of its iteration.
        LoopbackServer server;
        server.Http().Get("/tunnel/health", c.handler);
        server.Start();
        TunnelProbeOptions options;
        options.iniPath = "/nonexistent/KorvaneSRV.ini";
        options.peer = "127.0.0.1";
        options.port = static_cast<std::uint16_t>(server.Port());
        std::uint32_t elapsed = 0;
        std::string error;
        EXPECT_FALSE(ProbeTunnel(elapsed, error, options)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(TunnelProbeSilentEndpoint, EndsAtTheReceiveLimit) {
    // The kernel completes the connection on the listening socket; nobody
    // ever reads the request or answers it.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 4 lets the kernel complete the handshake; accept is never called.
    ASSERT_EQ(listen(listener, 4), 0);
    // The address was bound with port 0, so the kernel chose a free port; getsockname reads it
    // back into address.sin_port.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    TunnelProbeOptions options;
    options.iniPath = "/nonexistent/KorvaneSRV.ini";
    options.peer = "127.0.0.1";
    options.port = ntohs(address.sin_port);
    std::uint32_t elapsed = 0;
    std::string error;
    EXPECT_FALSE(ProbeTunnel(elapsed, error, options));
    // The listener is closed only after the probe returns, so the connection stays open and silent
    // for the whole attempt.
    close(listener);
    // The 3-second receive limit, not the whole attempt's bound.
    EXPECT_EQ(error, "EOSError: Serwer nie odpowiedzial w wyznaczonym czasie. Ponow kontrole. (Windows 12002)");
}

TEST(TunnelProbeNothingListening, IsAnOsError) {
    TunnelProbeOptions options;
    options.iniPath = "/nonexistent/KorvaneSRV.ini";
    options.peer = "127.0.0.1";
    // A port from test::UnusedPort, where no listener is expected, so the connect should fail with
    // an OS error.
    options.port = static_cast<std::uint16_t>(test::UnusedPort());
    std::uint32_t elapsed = 0;
    std::string error;
    EXPECT_FALSE(ProbeTunnel(elapsed, error, options));
    // rfind with position 0 equals 0 only when error starts with "EOSError: ".
    EXPECT_EQ(error.rfind("EOSError: ", 0), 0u) << error;
}

}  // namespace
}  // namespace korvane::net
