// Whole worker runs against loopback servers: the pin inside the handshake,
// size limits, redirects, streaming, the central rows reached through the
// KORVANE_NET_CONFIG routing and authority, proxies, time-outs.
#include "common/Encoding.h"
#include "net/uCentralConfig.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace korvane::net {
namespace {

using test::LoopbackServer;
using test::RunWorker;
using test::ScopedEnv;

constexpr const char* kIdentityPath = "/api/v1/installer/identity";

// Returns the value httplib holds for the header, or the marker "(none)" when it is absent, so an
// assertion can tell a missing header apart from an empty one.
std::string Header(const httplib::Headers& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
}

// The pin is the SHA-256 hex fingerprint the worker must find on the server's certificate during
// the handshake; the tests pass either the served certificate's fingerprint or another one.
Json IdentityRequest(const LoopbackServer& server, const std::string& pin) {
    return {{"url", server.Origin() + kIdentityPath}, {"method", "GET"}, {"pin", pin}};
}

// No proxy or network configuration of the machine reaches these tests.
class HttpWorker : public testing::Test {
protected:
    // These members cover the configuration variable and the proxy variables in both lower and
    // upper case, so a derived fixture starts from the same environment on any machine.
    ScopedEnv noConfig_{kNetConfigVariable, std::nullopt};
    ScopedEnv noProxy1_{"http_proxy", std::nullopt};
    ScopedEnv noProxy2_{"https_proxy", std::nullopt};
    ScopedEnv noProxy3_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv noProxy4_{"ALL_PROXY", std::nullopt};
    ScopedEnv noProxy5_{"all_proxy", std::nullopt};
    ScopedEnv noProxy6_{"NO_PROXY", std::nullopt};
    ScopedEnv noProxy7_{"no_proxy", std::nullopt};
};

// ---- pinned school identity -------------------------------------------------

class PinnedIdentity : public HttpWorker {
protected:
    // The body is a fixed 17-byte JSON text, which lets the tests check the reported length
    // exactly.
    void SetUp() override {
        server_.Http().Get(kIdentityPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"server_id":"7"})", "application/json");
        });
        server_.Start();
    }

    // school_ is declared before server_ because members are built in declaration order and
    // server_ is built from school_.
    test::TestCertificate school_ = test::MakeCertificate({.commonName = "KorvaneSRV"});
    LoopbackServer server_{school_};
};

// With the matching pin the request goes through and the DER certificate comes back base64-encoded
// in the header. The server sees exactly one request, carrying the worker's Accept and User-Agent
// and no cache or authorization headers.
TEST_F(PinnedIdentity, RightPinPassesTheCertificateBack) {
    auto run = RunWorker(IdentityRequest(server_, school_.Sha256Hex()));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.header["status"], 200);
    EXPECT_EQ(run.header["content_type"], "application/json");
    EXPECT_EQ(run.header["retry_after"], "");
    // 17 is the byte count of {"server_id":"7"}: braces, quotes, the nine letters of server_id,
    // the colon and the digit.
    EXPECT_EQ(run.header["length"], 17);
    EXPECT_EQ(run.header["certificate"], Base64Encode(std::span<const std::uint8_t>(school_.Der())));
    EXPECT_EQ(run.body, R"({"server_id":"7"})");

    auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, kIdentityPath);
    EXPECT_EQ(Header(seen[0].headers, "Accept"), "application/json");
    EXPECT_EQ(Header(seen[0].headers, "User-Agent"), "KorvaneSETUP/0.9.4");
    EXPECT_EQ(Header(seen[0].headers, "Cache-Control"), "(none)");
    EXPECT_EQ(Header(seen[0].headers, "Authorization"), "(none)");
}

// A fresh certificate with the same common name has a different fingerprint, so names matching
// does not satisfy the pin.
TEST_F(PinnedIdentity, WrongPinAbortsBeforeTheRequestIsSent) {
    auto other = test::MakeCertificate({.commonName = "KorvaneSRV"});
    auto run = RunWorker(IdentityRequest(server_, other.Sha256Hex()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, R"({"error":"School certificate mismatch"})");
    EXPECT_EQ(run.body, "");
    // One accepted connection while Seen and Requests stay empty shows the pin is checked inside
    // the TLS handshake, before any HTTP request bytes are written.
    EXPECT_GE(server_.Accepted(), 1);  // the handshake took place
    EXPECT_TRUE(server_.Seen().empty());
    EXPECT_EQ(server_.Requests(), 0);
}

// Both validity offsets are negative, so the whole window lies in the past; the fingerprint still
// matches, yet the worker reports the same mismatch and sends nothing.
TEST(PinnedIdentityDates, ExpiredCertificateWithTheRightPinIsAMismatch) {
    auto expired =
        test::MakeCertificate({.commonName = "KorvaneSRV", .validFromSeconds = -7200, .validToSeconds = -3600});
    LoopbackServer server(expired);
    server.Http().Get(kIdentityPath, [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    server.Start();
    auto run = RunWorker(IdentityRequest(server, expired.Sha256Hex()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, R"({"error":"School certificate mismatch"})");
    EXPECT_TRUE(server.Seen().empty());
}

// With Content-Length 5000 the worker refuses on the declared size alone, so it writes only the
// error line and no body bytes.
TEST(PinnedIdentitySize, DeclaredAnswerAboveTheIdentityLimitIsRefusedBeforeTheBody) {
    auto school = test::MakeCertificate({.commonName = "KorvaneSRV"});
    LoopbackServer server(school);
    server.Http().Get(kIdentityPath, [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "application/json");
    });
    server.Start();
    auto run = RunWorker(IdentityRequest(server, school.Sha256Hex()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, R"({"error":"Response size refused"})");
    EXPECT_EQ(run.body, "");
}

// A chunked answer has no declared size, so the header goes out first with length -1. The worker
// then copies body bytes until the 10000 bytes cross the limit, leaving at most 4096 bytes of 'y'
// and exit code 1.
TEST(PinnedIdentitySize, UndeclaredAnswerGrowingPastTheLimitIsCutAfterTheHeader) {
    auto school = test::MakeCertificate({.commonName = "KorvaneSRV"});
    LoopbackServer server(school);
    server.Http().Get(kIdentityPath, [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
            std::string piece(1000, 'y');
            for (int i = 0; i < 10; ++i) sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    server.Start();
    auto run = RunWorker(IdentityRequest(server, school.Sha256Hex()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.header["status"], 200);
    EXPECT_EQ(run.header["length"], -1);
    EXPECT_LE(run.body.size(), 4096u);
    EXPECT_EQ(run.body, std::string(run.body.size(), 'y'));
}

// ---- local school server health (plain HTTP) --------------------------------

class LocalHealth : public HttpWorker {
protected:
    // The query is appended to the path unchanged, so a test can check that it reaches the server
    // as written.
    Json Request(const std::string& query = {}) const {
        return {{"url", server_.Origin() + "/api/v1/health" + query}, {"method", "GET"}};
    }
    LoopbackServer server_;
};

// The 302 is reported as the status with exit code 0. The /elsewhere handler count staying at 0,
// and a single recorded request, show the worker never follows Location.
TEST_F(LocalHealth, RedirectIsPassedBackNotFollowed) {
    server_.Http().Get("/api/v1/health", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(server_.Origin() + "/elsewhere", 302);
    });
    int followed = 0;
    server_.Http().Get("/elsewhere", [&](const httplib::Request&, httplib::Response&) { ++followed; });
    server_.Start();

    auto run = RunWorker(Request());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.header["status"], 302);
    EXPECT_EQ(followed, 0);
    EXPECT_EQ(server_.Seen().size(), 1u);
}

// The trailing bytes after the request line stand for data meant for a later reader; consumed
// equal to line.size() shows the worker reads exactly one line and no further.
TEST_F(LocalHealth, HeadersQueryAndTheRestOfStandardInput) {
    server_.Http().Get("/api/v1/health", [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_header("Retry-After", "120");
        response.set_content("{\"ok\":false}", "application/json; charset=utf-8");
    });
    server_.Start();

    const std::string line = test::RequestLine(Request("?nonce=%41b&x=1"));
    auto run = RunWorker(line + "the next bytes belong to someone else");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.consumed, line.size());
    // The whole header line is compared, which pins the key order; length 12 is the size of
    // {"ok":false}.
    EXPECT_EQ(run.headerLine, "{\"status\":503,\"content_type\":\"application/json; charset=utf-8\","
                              "\"retry_after\":\"120\",\"length\":12,\"certificate\":\"\"}");
    EXPECT_EQ(run.body, "{\"ok\":false}");
    auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/health?nonce=%41b&x=1");  // the query as written
    EXPECT_EQ(Header(seen[0].headers, "Pragma"), "(none)");       // not a central host
}

// Boundary check at 65536 bytes: a body of exactly that size passes in full, and one byte more is
// refused before any body is written.
TEST_F(LocalHealth, AnswerLimitIs64KiB) {
    server_.Http().Get("/api/v1/health", [](const httplib::Request& request, httplib::Response& response) {
        std::size_t size = request.has_param("over") ? 65537 : 65536;
        response.set_content(std::string(size, 'z'), "text/plain");
    });
    server_.Start();

    auto fits = RunWorker(Request());
    EXPECT_EQ(fits.exitCode, 0);
    EXPECT_EQ(fits.body.size(), 65536u);

    auto over = RunWorker(Request("?over=1"));
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_EQ(over.headerLine, R"({"error":"Response size refused"})");
}

// The provider promises 1000 bytes but fails on its second call after 500. The worker forwards
// what arrived, keeps the declared length in the header and exits 1 instead of 0.
TEST_F(LocalHealth, ShortBodyEndsWithExitCodeOneAfterWhatArrived) {
    server_.Http().Get("/api/v1/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // drops the connection after 500 bytes
            sink.write(std::string(500, 'a').data(), 500);
            return true;
        });
    });
    server_.Start();

    auto run = RunWorker(Request());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.header["length"], 1000);
    EXPECT_EQ(run.body, std::string(500, 'a'));
}

// A Retry-After value of 32768 bytes is passed through whole; one byte more turns the run into the
// header-too-large error.
TEST_F(LocalHealth, OverlongHeaderValueIsRefused) {
    server_.Http().Get("/api/v1/health", [](const httplib::Request& request, httplib::Response& response) {
        std::size_t size = request.has_param("over") ? 32769 : 32768;
        response.set_header("Retry-After", std::string(size, '9'));
        response.set_content("{}", "application/json");
    });
    server_.Start();

    auto fits = RunWorker(Request());
    EXPECT_EQ(fits.exitCode, 0);
    EXPECT_EQ(fits.header["retry_after"].get<std::string>().size(), 32768u);

    auto over = RunWorker(Request("?over=1"));
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_EQ(over.headerLine, R"({"error":"Response header too large"})");
}

// The first run only measures the header line plus its newline. The loop then gives three output
// capacities: none, five bytes short of the header, and 100 bytes past it but far short of the
// 60000-byte body. Each must exit 1.
TEST_F(LocalHealth, ClosedOutputEndsTheWorkerWithExitCodeOne) {
    server_.Http().Get("/api/v1/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(60000, 'b'), "text/plain");
    });
    server_.Start();

    auto header = RunWorker(Request());
    ASSERT_EQ(header.exitCode, 0);
    const std::size_t headerBytes = header.headerLine.size() + 1;
    for (std::size_t capacity : {std::size_t{0}, headerBytes - 5, headerBytes + 100}) {
        SCOPED_TRACE(capacity);
        auto run = RunWorker(test::RequestLine(Request()), {}, capacity);
        EXPECT_EQ(run.exitCode, 1);
    }
}

// The request asks for a proxy and http_proxy points at a live listener, yet a local row goes
// direct, so the listener accepts no connection.
TEST_F(LocalHealth, EnvironmentProxyIsNotUsedOutsideTheCentralRows) {
    server_.Http().Get("/api/v1/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    server_.Start();
    LoopbackServer proxy;
    proxy.Start();
    ScopedEnv httpProxy("http_proxy", proxy.Origin());

    Json request = Request();
    request["proxy"] = true;
    auto run = RunWorker(request);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(proxy.Accepted(), 0);
}

TEST_F(LocalHealth, StalledAnswerTimesOut) {
    // Shared with the handler: its thread may still wake after this test
    // body has returned, before the server is stopped.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    // The handler holds its own shared_ptr copy, so Gate outlives this test body if the server
    // thread is still waiting when the test returns.
    auto gate = std::make_shared<Gate>();
    server_.Http().Get("/api/v1/health", [gate](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(gate->mutex);
        // The handler blocks until release is set, so the worker sees a connection that never
        // answers.
        gate->released.wait(lock, [&] { return gate->release; });
        response.set_content("{}", "application/json");
    });
    server_.Start();

    HttpTimeouts timeouts;
    // With a one-second stall limit the worker gives up while the handler is still blocked, and it
    // reports the time-out message with exit code 1.
    timeouts.stall = std::chrono::seconds(1);
    auto run = RunWorker(Request(), timeouts);
    {
        // The release is set under the mutex and only after RunWorker returns; the handler then
        // finishes, so stopping the server does not wait on a blocked thread.
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.header["error"], "Serwer nie odpowiedzial w wyznaczonym czasie. Ponow kontrole. (Windows 12002)");
}

TEST_F(HttpWorker, NothingListeningIsCannotConnect) {
    // UnusedPort supplies a port with no listener, so the connection is refused and the worker
    // reports that it could not connect.
    auto run = RunWorker(
        Json{{"url", "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/api/v1/health"}, {"method", "GET"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.header["error"],
              "Nie udalo sie otworzyc polaczenia z serwerem. Dostep moze byc zablokowany lub serwer jest niedostepny. "
              "(Windows 12029)");
}

// ---- central rows through KORVANE_NET_CONFIG --------------------------------

// A central platform on loopback with a certificate for its real host name
// from a test authority; the worker reaches it only through the
// configuration's routing and trusts it only through its CA file.
class CentralPlatform : public HttpWorker {
protected:
    void SetUp() override {
        // Every byte is (offset + i) % 251, so each position's value is known and Expected can
        // rebuild the stream. Blocks are at most 100000 bytes, and 100000 % 251 is 102, so a block
        // written at the wrong offset would not match.
        server_.Http().Get(R"(/downloads/.*)", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(kDownloadBytes, "application/octet-stream",
                                          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              std::string block(std::min<std::size_t>(length, 100000), '\0');
                                              for (std::size_t i = 0; i < block.size(); ++i)
                                                  block[i] = static_cast<char>((offset + i) % 251);
                                              sink.write(block.data(), block.size());
                                              return true;
                                          });
        });
        // The raw request body is kept so the test can compare it byte for byte with what was
        // sent.
        server_.Http().Post("/installer_api.php", [this](const httplib::Request& request, httplib::Response& response) {
            apiBody_ = request.body;
            response.set_content(R"({"ok":true})", "application/json");
        });
        server_.Start();
    }

    void UseConfig(bool withCa) {
        Json config = {{"connect_to", Json::array({host_ + ":443:127.0.0.1:" + std::to_string(server_.Port())})}};
        // The CA file is written only when withCa is true; without it the routed connection has to
        // fail verification.
        if (withCa) config["ca_file"] = test::WriteTempFile("central-ca.pem", authority_.Pem()).string();
        auto file = test::WriteTempFile("central-net.json", WriteJson(config));
        // env_ is optional so the configuration variable is set only by tests that call UseConfig,
        // and it stays set until the fixture is destroyed.
        env_.emplace(kNetConfigVariable, file.string());
    }

    static std::string Expected(std::size_t bytes) {
        std::string data(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i % 251);
        return data;
    }

    // 3 MiB plus 17 bytes is 3145745 bytes: far past the 64 KiB local limit, and it ends on a
    // partial 45745-byte block.
    static constexpr std::size_t kDownloadBytes = 3 * 1024 * 1024 + 17;
    // host_ and authority_ come before leaf_, and leaf_ before server_, because each is built from
    // the ones declared above it.
    const std::string host_ = std::string(CentralHosts()[0]);
    test::TestCertificate authority_ = test::MakeCertificate({.commonName = "Korvane Test CA", .authority = true});
    test::TestCertificate leaf_ = test::MakeCertificate({.commonName = host_, .dnsNames = {host_}}, &authority_);
    LoopbackServer server_{leaf_};
    std::optional<ScopedEnv> env_;
    std::string apiBody_;
};

// The empty certificate field shows the certificate is reported only for pinned requests. Host
// carries the real name despite the loopback route, and central downloads get both no-cache
// headers.
TEST_F(CentralPlatform, DownloadStreamsThroughTheConfiguredRoute) {
    UseConfig(true);
    auto run = RunWorker(Json{{"url", "https://" + host_ + "/downloads/releases/1.0.0/KorvaneSRV-1.0.0-win32.zip"},
                              {"method", "GET"}});
    EXPECT_EQ(run.exitCode, 0) << run.headerLine;
    EXPECT_EQ(run.header["status"], 200);
    EXPECT_EQ(run.header["length"], kDownloadBytes);
    EXPECT_EQ(run.header["certificate"], "");
    EXPECT_TRUE(run.body == Expected(kDownloadBytes));

    auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/downloads/releases/1.0.0/KorvaneSRV-1.0.0-win32.zip");
    EXPECT_EQ(Header(seen[0].headers, "Host"), host_);
    EXPECT_EQ(Header(seen[0].headers, "Cache-Control"), "no-cache");
    EXPECT_EQ(Header(seen[0].headers, "Pragma"), "no-cache");
    EXPECT_EQ(Header(seen[0].headers, "Accept"), "application/json");
}

TEST_F(CentralPlatform, InstallerApiGetsTheBodyExactly) {
    UseConfig(true);
    // 65536 bytes cycle through all 256 byte values, including zero, so any re-encoding or
    // truncation of the base64 body would show in the comparison.
    std::string body(65536, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 256);
    auto run = RunWorker(Json{{"url", "https://" + host_ + "/installer_api.php"},
                              {"method", "POST"},
                              {"body", Base64Encode(body)}});
    EXPECT_EQ(run.exitCode, 0) << run.headerLine;
    EXPECT_EQ(run.body, R"({"ok":true})");

    auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_TRUE(apiBody_ == body);

    EXPECT_EQ(Header(seen[0].headers, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(Header(seen[0].headers, "Content-Length"), "65536");
    EXPECT_EQ(Header(seen[0].headers, "Expect"), "(none)");
    EXPECT_EQ(Header(seen[0].headers, "Cache-Control"), "(none)");
}

TEST_F(CentralPlatform, VerificationIsNotLoosenedByTheRoute) {
    // The route alone is not trust: with no CA file the handshake fails and the server records no
    // request.
    UseConfig(false);  // routed, but the test authority is not trusted
    auto run = RunWorker(Json{{"url", "https://" + host_ + "/downloads/stable.json"}, {"method", "GET"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.header["error"], "Windows nie potwierdzil bezpiecznego polaczenia z serwerem. (Windows 12175)");
    EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(CentralPlatform, CertificateForAnotherNameIsRefused) {
    // The impostor's certificate comes from the trusted authority but names another host, so only
    // the name check can reject it.
    auto wrongName = test::MakeCertificate({.commonName = "inny.example", .dnsNames = {"inny.example"}}, &authority_);
    LoopbackServer impostor(wrongName);
    impostor.Start();
    Json config = {{"connect_to", Json::array({host_ + ":443:127.0.0.1:" + std::to_string(impostor.Port())})},
                   {"ca_file", test::WriteTempFile("central-ca.pem", authority_.Pem()).string()}};
    ScopedEnv env(kNetConfigVariable, test::WriteTempFile("impostor-net.json", WriteJson(config)).string());

    auto run = RunWorker(Json{{"url", "https://" + host_ + "/downloads/stable.json"}, {"method", "GET"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.header["error"], "Windows nie potwierdzil bezpiecznego polaczenia z serwerem. (Windows 12175)");
    EXPECT_TRUE(impostor.Seen().empty());
}

TEST_F(CentralPlatform, ProxyOnlyWhenAskedFor) {
    UseConfig(true);
    LoopbackServer proxy;
    proxy.Start();
    ScopedEnv httpsProxy("https_proxy", proxy.Origin());
    const Json request = {{"url", "https://" + host_ + "/downloads/stable.json"}, {"method", "GET"}};

    // The direct run must succeed and the proxy must accept nothing, even though https_proxy is
    // set.
    auto direct = RunWorker(request);
    EXPECT_EQ(direct.exitCode, 0) << direct.headerLine;
    EXPECT_EQ(proxy.Accepted(), 0);

    Json viaProxy = request;
    viaProxy["proxy"] = true;
    RunWorker(viaProxy);  // the stand-in proxy cannot tunnel; it only has to be asked
    EXPECT_GE(proxy.Accepted(), 1);
}

// connect_to given as a number instead of an array makes the configuration invalid; the worker
// fails before connecting, and the server sees nothing.
TEST_F(CentralPlatform, MalformedConfigurationFailsTheRequest) {
    ScopedEnv env(kNetConfigVariable, test::WriteTempFile("broken-net.json", "{\"connect_to\":7}").string());
    auto run = RunWorker(Json{{"url", "https://" + host_ + "/downloads/stable.json"}, {"method", "GET"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, R"({"error":"Invalid network configuration"})");
    EXPECT_TRUE(server_.Seen().empty());
}

}  // namespace
}  // namespace korvane::net
