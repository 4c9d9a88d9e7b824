// The platform's way back to a school server: the gateway endpoint of the
// reference school server, reached as the platform does for "activate" and
// "complete"; and the school server's TLS certificate from the machine
// store by thumbprint.
#include "tools/central/InstallerApi.h"
#include "tools/central/ReverseCheck.h"
#include "tools/school-server/SchoolServer.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "platform/CertificateStore.h"
#include "platform/Random.h"
#include "tests/tools/ToolsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <thread>

namespace korvane::central {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Server id that the installations record and that every gateway server reports by default, so the
// reverse check can compare the two.
constexpr std::int64_t kServerId = 1207;
// Gateway key of 64 'b' characters. The wrong-key cases use 64 'c' characters, so only the content
// differs, not the length.
const std::string kGatewayKey(64, 'b');

// Starts a loopback school server with the database check and startup delay turned off. It trusts
// the comma-separated addresses in trusted for gateway calls and reports serverId as its identity.
std::unique_ptr<srv::SchoolServer> GatewayServer(const std::string& trusted, std::int64_t serverId = kServerId) {
    srv::SrvConfig config;
    config.bind = "127.0.0.1";
    config.databaseCheck = false;
    config.startupMilliseconds = 0;
    config.gatewayTrustedIps = trusted;
    config.gatewayKey = kGatewayKey;
    auto server = std::make_unique<srv::SchoolServer>(config, srv::SrvIdentity{serverId, "1", "0.9.8", "", ""});
    server->Start();
    // Polls readiness every 20 ms for at most 100 rounds, about 2 seconds. The server is returned
    // even if it never became ready, and the cases then fail on their own.
    for (int i = 0; i < 100 && !server->Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server;
}

Installation Reached(int port, std::string key = kGatewayKey) {
    Installation installation;
    installation.serverId = kServerId;
    installation.wgAddress = "127.0.0.1";
    installation.srvPort = port;
    installation.gatewayKey = std::move(key);
    return installation;
}

TEST(ReverseCheck, OnlyTheServerItselfWithTheKeyFromATrustedAddressCounts) {
    auto trusting = GatewayServer("10.50.0.1, 127.0.0.1");
    auto distrusting = GatewayServer("10.50.0.1");
    auto other = GatewayServer("127.0.0.1", kServerId + 1);
    // The stopped server lives only inside the block. Its port is kept after Stop, so the check
    // finds nothing listening there.
    int stoppedPort = 0;
    {
        auto stopped = GatewayServer("127.0.0.1");
        stoppedPort = stopped->HttpPort();
        stopped->Stop();
    }
    struct Case {
        std::string name;
        Installation installation;
        std::optional<std::string> expected;  // part of the failure; nothing: reached
    };
    // An empty expected value means the check must succeed; otherwise the returned failure text
    // must contain it. The last case leaves wgAddress and every other field at its default.
    const std::vector<Case> cases = {
        {"reached", Reached(trusting->HttpPort()), std::nullopt},
        {"wrong key", Reached(trusting->HttpPort(), std::string(64, 'c')), "odpowiedział HTTP 403"},
        {"no key", Reached(trusting->HttpPort(), ""), "odpowiedział HTTP 403"},
        {"address not trusted", Reached(distrusting->HttpPort()), "odpowiedział HTTP 403"},
        {"another server", Reached(other->HttpPort()), "nie potwierdził tożsamości serwera szkoły"},
        {"nobody listens", Reached(stoppedPort), "brak połączenia z 127.0.0.1:"},
        {"no tunnel address", [] { Installation i; return i; }(), "nie ma adresu w tunelu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each attempt is bounded by a 2-second timeout, which matters most for the port nobody
        // listens on.
        const auto failure = ReachSchoolServer(c.installation, std::chrono::seconds(2));
        if (!c.expected) {
            // The streamed text shows the unexpected failure. gtest evaluates it only when the
            // expectation fails, that is, when failure is set.
            EXPECT_FALSE(failure) << *failure;
        } else {
            ASSERT_TRUE(failure);
            EXPECT_THAT(*failure, HasSubstr(*c.expected));
        }
    }
}

// "activate" and "complete" succeed only when the way back works; a failed
// "complete" leaves the installation unfinished.
TEST(ReverseCheck, ActivateAndCompleteAnswerOnlyAfterReachingBack) {
    // One school with one registered, inactive installation "a" for server 1207. The bootstrap
    // token is stored only as the SHA-256 hex of "token"; the complete request sends it in plain.
    auto data = Json::parse(R"({"schools": [{"school_id": 1, "name": "Szkoła", "rspo": "1",
        "key": "AAAAABBBBBCCCCCDDDDDEEEEE", "admin_email": "a@b.pl", "installer_pin": "1"}]})");
    data["schools"][0]["installations"] = Json::array(
        {{{"installation_id", "a"}, {"server_id", kServerId}, {"status", "registered"}, {"aktywny", 0},
          {"gateway_key", kGatewayKey}, {"token_sha256", Sha256Hex("token")}}});
    const fs::path downloads = fs::temp_directory_path() / ("korvane-reverse-" + NewGuid().Hex32());
    InstallerApi api(ModelFromJson(data), DownloadArea(downloads), [] { return 0; });
    // Starts as a failure. The stub captures it by reference, so each later reset or assignment
    // changes what the next reverse check returns.
    std::optional<std::string> failure = "brak połączenia z 10.50.1.7:8787.";
    std::vector<std::int64_t> asked;
    // Replaces the real reverse check with a stub that records which server each call was for.
    api.SetReverseCheck([&](const Installation& installation) {
        asked.push_back(installation.serverId);
        return failure;
    });
    const Json complete{{"action", "complete"}, {"installation_id", "a"}, {"bootstrap_token", "token"}};
    const Json activate{{"action", "activate"}, {"server_id", kServerId}, {"key", kGatewayKey}};

    // While the check fails, complete answers 502 with the failure text passed through, and the
    // installation stays "registered".
    ApiReply reply = api.Handle(complete);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body["code"], "INSTALL_REVERSE_UNREACHABLE");
    EXPECT_THAT(reply.body["error"].get<std::string>(), HasSubstr("10.50.1.7:8787"));
    EXPECT_EQ(api.Snapshot().schools[0].installations[0].status, "registered");

    // Once the check succeeds, the same complete request goes through, and activate with the right
    // key is answered too.
    failure.reset();
    EXPECT_EQ(api.Handle(complete).status, 200);
    EXPECT_EQ(api.Snapshot().schools[0].installations[0].status, "complete");
    EXPECT_EQ(api.Handle(activate).status, 200);
    // A failure after activation still refuses a later activate, so the check runs on every call,
    // not only the first.
    failure = "HTTP 403";
    EXPECT_EQ(api.Handle(activate).body["code"], "INSTALL_REVERSE_UNREACHABLE");
    // Two completes and two activates, each for server 1207.
    EXPECT_EQ(asked, (std::vector<std::int64_t>(4, kServerId)));
    // A wrong gateway key is refused before anything is reached.
    EXPECT_EQ(api.Handle({{"action", "activate"}, {"server_id", kServerId}, {"key", std::string(64, 'c')}})
                  .body["code"],
              "INSTALL_GATEWAY_KEY");
    // Still four calls: the wrong key is rejected before the stub is asked.
    EXPECT_EQ(asked.size(), 4u);
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(downloads, ec);
}

// The DER bytes of the certificate a TLS server on loopback presents.
Bytes ServedCertificate(int port) {
    // No verification is configured on the client context. The handshake therefore completes with
    // whatever certificate the server sends, which is all the comparison needs.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    BIO* connection = BIO_new_ssl_connect(context);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    BIO_set_conn_hostname(connection, target.c_str());
    Bytes der;
    SSL* ssl = nullptr;
    // A failed connect, handshake or SSL lookup leaves der empty, and the equality check in the
    // test then fails.
    if (BIO_do_connect(connection) == 1 && BIO_do_handshake(connection) == 1 && BIO_get_ssl(connection, &ssl) == 1) {
        // The get1 call returns a counted reference, released by X509_free below.
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            unsigned char* out = nullptr;
            // With a null output pointer, i2d_X509 allocates the buffer and returns its length. A
            // non-positive length leaves der empty.
            const int length = i2d_X509(peer, &out);
            if (length > 0) der.assign(out, out + length);
            OPENSSL_free(out);
            X509_free(peer);
        }
    }
    BIO_free_all(connection);
    SSL_CTX_free(context);
    return der;
}

TEST(SchoolServerTls, TheCertificateComesFromTheStoreByThumbprint) {
    const fs::path folder = fs::temp_directory_path() / ("korvane-srv-tls-" + NewGuid().Hex32());
    // Creates a server certificate in a store kept in a fresh temporary folder; the result carries
    // its thumbprint and DER bytes.
    const auto certificate =
        platform::OpenCertificateStore(folder)->CreateServerCertificate("KorvaneSRV-test", "127.0.0.1");
    struct Case {
        std::string name, thumbprint;
        bool starts;
    };
    // The lower-case case shows that thumbprints match regardless of letter case. The unknown
    // thumbprint was never added to the store.
    const std::vector<Case> cases = {
        {"the store's certificate", certificate.thumbprint, true},
        {"thumbprint in lower case", AsciiLower(certificate.thumbprint), true},
        {"unknown thumbprint", std::string(40, 'A'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv::SrvConfig config;
        config.bind = "127.0.0.1";
        // With tlsPort 0, the port actually served is read back afterwards from TlsPort.
        config.tlsPort = 0;
        config.thumbprint = c.thumbprint;
        config.certificateStore = folder;
        config.databaseCheck = false;
        config.startupMilliseconds = 0;
        srv::SchoolServer server(config, srv::SrvIdentity{kServerId, "1", "0.9.8", "", ""});
        // Start must throw SetupError with the expected text. If it returns normally, that is
        // recorded as a failure, and the loop moves on either way.
        if (!c.starts) {
            try {
                server.Start();
                ADD_FAILURE() << "started without its certificate";
            } catch (const SetupError& error) {
                EXPECT_THAT(error.what(), HasSubstr("Nie wczytano certyfikatu serwera szkoły"));
            }
            continue;
        }
        server.Start();
        // The bytes served over TLS must equal the store's DER bytes, which shows the server
        // loaded that exact certificate.
        EXPECT_EQ(ServedCertificate(server.TlsPort()), certificate.der);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace korvane::central
