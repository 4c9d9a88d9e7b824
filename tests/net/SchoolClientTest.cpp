// The school-server client: construction modes, the RSA key pin inside the
// handshake, error mapping, the answer bound and the availability table.
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uSetupHttpPin.h"
#include "net/uSrvClientTls.h"
#include "platform/ComputerName.h"
#include "tests/net/NetTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/rsa.h>

namespace korvane::net {
namespace {

using test::LoopbackServer;
using test::ScopedEnv;
using testing::HasSubstr;
using testing::StartsWith;

// The first line expected whenever the cause is neither a server that is not ready nor a local
// KorvaneSRV service that is stopped.
constexpr std::string_view kUnreachableFirstLine =
    "Nie można połączyć się z serwerem szkoły. Nie potwierdzono, czy usługa jest uruchomiona.";

// A self-signed certificate with an RSA key, valid from/to the given offsets.
test::TestCertificate MakeRsaCertificate(long fromSeconds = -3600, long toSeconds = 86400) {
    // A 2048-bit RSA key has a 256-byte modulus, which is the 512 hex digits that the pin test
    // asserts.
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509_set_version(certificate.get(), 2);
    // Every call uses the same serial and subject, so certificates made here differ only in their
    // key and validity.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), toSeconds);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KorvaneSRV"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    // Self-signed: the subject name doubles as the issuer name, and the certificate's own key
    // signs it.
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return {certificate, key};
}

const test::TestCertificate& SchoolCertificate() {
    // Made once per process and reused, so every test that builds a profile from
    // PinOf(SchoolCertificate()) pins the same key the loopback server presents.
    static const test::TestCertificate certificate = MakeRsaCertificate();
    return certificate;
}

// The pin is the value CertificateRsaModulusHex returns for the DER encoding; for
// SchoolCertificate its length is asserted to be 512.
std::string PinOf(const test::TestCertificate& certificate) {
    return CertificateRsaModulusHex(certificate.Der());
}

std::filesystem::path Profile(const std::string& name, const std::string& key, const std::string& serverId = "") {
    // An unrelated [other] section with its own tls_public_key comes before [srv]. An empty key or
    // serverId leaves that line out: Profile("p.ini", "", "42") writes only server_id=42 under
    // [srv].
    std::string text = "[other]\ntls_public_key=zzz\n[srv]\nurl=ignored\n";
    if (!serverId.empty()) text += "server_id=" + serverId + "\n";
    if (!key.empty()) text += "tls_public_key=" + key + "\n";
    return test::WriteTempFile(name, text);
}

// No machine network configuration reaches these tests.
class SchoolClient : public testing::Test {
protected:
    // Members are built before each test body and destroyed after it, so both variables stay unset
    // for the test and are restored afterwards.
    ScopedEnv noConfig_{kNetConfigVariable, std::nullopt};
    ScopedEnv noProxy_{"https_proxy", std::nullopt};
    TAvailabilityTable table_;
    std::vector<std::int64_t> probes_;
    // A fake tick that tests advance by hand; Options() passes it to the client as its clock.
    std::uint64_t now_ = 1000000;

    TSchoolClientOptions Options() {
        TSchoolClientOptions options;
        options.table = &table_;
        // Probes are recorded instead of started, so tests can assert which server ids were probed
        // and how often.
        options.startProbe = [this](std::int64_t id) { probes_.push_back(id); };
        options.tick = [this] { return now_; };
        return options;
    }
};

// ---- messages ----------------------------------------------------------------

TEST(SchoolUnavailableMessage, FirstLineByCauseThenTheChecklist) {
    // The fixed checklist that follows the cause-specific first line, with CRLF line breaks.
    const std::string checklist =
        "\r\n\r\nPoproś sekretariat lub administratora szkoły o sprawdzenie komputera-serwera:"
        "\r\n1. Komputer musi być włączony i połączony z siecią."
        "\r\n2. Otwórz Usługi systemu Windows i znajdź KorvaneSRV. Oczekiwany stan: Działa; typ uruchamiania: "
        "Automatyczny."
        "\r\n3. Jeśli trwa lub została przerwana aktualizacja, dokończ ją w SETUP. W pozostałych przypadkach "
        "administrator może uruchomić zatrzymaną usługę."
        "\r\n4. Jeśli usługa działa, sprawdź KorvaneDB oraz połączenie sieciowe/tunel WireGuard."
        "\r\nPo przywróceniu połączenia ponów odczyt. Przy zapisie sprawdź jego wynik przed ponowieniem.";
    // Only the service named KorvaneSRV reports Stopped; every other service reports Running.
    ServiceStateQuery stopped = [](std::string_view name) {
        return name == "KorvaneSRV" ? TServiceState::Stopped : TServiceState::Running;
    };
    ServiceStateQuery running = [](std::string_view) { return TServiceState::Running; };
    // The computer's name is tried in both letter cases, so matching it as a host must ignore
    // case.
    const std::string computer = platform::ComputerName();
    const std::string computerInCapitals = AsciiUpper(computer);

    struct Case {
        std::string baseUrl;
        bool notReady;
        ServiceStateQuery query;
        std::string_view firstLine;
    } cases[] = {
        {"https://10.0.0.5:8443", true, stopped, "Połączenie ze szkołą nie jest gotowe do pracy."},
        {"https://LOCALHOST:8443", false, stopped, "Usługa KorvaneSRV na tym komputerze jest zatrzymana."},
        {"https://127.0.0.1:8443", false, stopped, "Usługa KorvaneSRV na tym komputerze jest zatrzymana."},
        {"https://[::1]:8443", false, stopped, "Usługa KorvaneSRV na tym komputerze jest zatrzymana."},
        {"https://" + computerInCapitals + ":8443", false, stopped,
         "Usługa KorvaneSRV na tym komputerze jest zatrzymana."},
        {"https://" + AsciiLower(computer) + ":8443", false, stopped,
         "Usługa KorvaneSRV na tym komputerze jest zatrzymana."},
        {"https://127.0.0.1:8443", false, running, kUnreachableFirstLine},
        {"https://127.0.0.1:8443", false, {}, kUnreachableFirstLine},  // no service manager yet: unknown
        {"https://10.0.0.5:8443", false, stopped, kUnreachableFirstLine},
        {"https://127.0.0.2:8443", false, stopped, kUnreachableFirstLine},
    };
    // Each case compares the whole message. The URL is printed on failure to tell the cases apart.
    for (const Case& c : cases) {
        EXPECT_EQ(SchoolUnavailableMessage(c.baseUrl, c.notReady, c.query), std::string(c.firstLine) + checklist)
            << c.baseUrl;
    }
}

// ---- construction ----------------------------------------------------------------

TEST_F(SchoolClient, PlainHttpNeedsNoProfile) {
    // Plain HTTP is expected to work even though the profile path does not exist, and to report
    // server id 0.
    TSchoolHttpClient client("http://127.0.0.1:8080", "/nonexistent/profile.ini", Options());
    EXPECT_EQ(client.Mode(), TSchoolHttpClient::TMode::Plain);
    EXPECT_EQ(client.ServerId(), 0);
}

TEST_F(SchoolClient, RelayAddressNeedsNoPinButOnlyExactly) {
    // Only the exact relay form counts: the platform host in any letter case, an optional port
    // 443, a path of /native/<id> with no trailing slash, no query and no user info, and a
    // server_id in the profile equal to the id in the path. Every other form must fail with
    // kSchoolIdentityMissing.
    const std::string host(CentralPlatformHost());
    struct Case {
        std::string url;
        std::string serverId;
        bool relay;
    } cases[] = {
        {"https://" + host + "/native/42", "42", true},
        {"https://" + AsciiUpper(host) + ":443/native/42", "42", true},
        {"https://" + host + "/native/42/", "42", false},
        {"https://" + host + ":8443/native/42", "42", false},
        {"https://" + host + "/native/42?x=1", "42", false},
        {"https://" + host + "/native/42", "41", false},
        {"https://" + host + "/native/42", "", false},
        {"https://user@" + host + "/native/42", "42", false},
    };
    for (const Case& c : cases) {
        // The profile carries no key, so a URL not taken as relay has no pin to fall back on.
        auto ini = Profile("relay.ini", "", c.serverId);
        if (c.relay) {
            TSchoolHttpClient client(c.url, ini, Options());
            EXPECT_EQ(client.Mode(), TSchoolHttpClient::TMode::Relay) << c.url;
        } else {
            try {
                TSchoolHttpClient client(c.url, ini, Options());
                ADD_FAILURE() << "accepted without a pin: " << c.url;
            } catch (const SetupError& error) {
                EXPECT_EQ(error.what(), kSchoolIdentityMissing) << c.url;
            }
        }
    }
}

TEST_F(SchoolClient, PinMustBeAWholeModulusInHex) {
    // Accepted pins are 512 to 2048 hex digits in either case. 511 or 2049 digits, a colon
    // separator, a non-hex letter and an empty string are refused.
    const std::string good(512, 'A');
    struct Case {
        std::string key;
        bool accepted;
    } cases[] = {
        {good, true},
        {std::string(512, 'a'), true},
        {std::string(2048, 'f'), true},
        {std::string(511, 'A'), false},
        {std::string(2049, 'A'), false},
        {std::string(256, 'A') + ":" + std::string(256, 'A'), false},
        {std::string(511, 'A') + "G", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The size is printed instead of the key, because the keys are too long to read in a
        // failure message.
        EXPECT_EQ(IsPinnedKey(c.key), c.accepted) << c.key.size();
        // The same key must be judged alike by IsPinnedKey and by the client constructor: Pinned
        // mode when accepted, SetupError otherwise.
        auto ini = Profile("pin.ini", c.key, "5");
        if (c.accepted) {
            EXPECT_EQ(TSchoolHttpClient("https://127.0.0.1:8443", ini, Options()).Mode(),
                      TSchoolHttpClient::TMode::Pinned);
        } else {
            EXPECT_THROW(TSchoolHttpClient("https://127.0.0.1:8443", ini, Options()), SetupError);
        }
    }
}

// ---- the pin decision -------------------------------------------------------------

TEST(PinnedCertificate, AcceptedOnlyForTheKeyHostPortAndValidity) {
    const auto& school = SchoolCertificate();
    const auto expired = MakeRsaCertificate(-7200, -3600);
    const auto notYet = MakeRsaCertificate(3600, 7200);
    const std::string pin = PinOf(school);
    ASSERT_EQ(pin.size(), 512u);

    // check builds a request that matches the pin on scheme, host and port for the presented
    // certificate; each case below changes one thing.
    auto check = [&](const test::TestCertificate& presented) {
        TPinnedCertificate c;
        c.requestScheme = "https";
        c.requestHost = "srv.szkola.local";
        c.requestPort = 8443;
        c.pinnedHost = "srv.szkola.local";
        c.pinnedPort = 8443;
        c.key = pin;
        c.der = presented.Der();
        // Validity is judged against the real current time, which is also what the certificates'
        // offsets were taken from.
        c.now = std::time(nullptr);
        return c;
    };
    struct Case {
        const char* name;
        TPinnedCertificate check;
        bool accepted;
    };
    std::vector<Case> cases;
    cases.push_back({"pinned key", check(school), true});
    {
        auto c = check(school);
        c.key = AsciiLower(pin);
        cases.push_back({"lower-case pin", c, true});
    }
    {
        auto c = check(school);
        c.requestHost = "SRV.SZKOLA.LOCAL";
        cases.push_back({"host letter case", c, true});
    }
    {
        auto c = check(school);
        c.requestHost = "inny.szkola.local";
        cases.push_back({"another host", c, false});
    }
    {
        auto c = check(school);
        c.requestPort = 443;
        cases.push_back({"another port", c, false});
    }
    {
        auto c = check(school);
        c.requestScheme = "http";
        cases.push_back({"not https", c, false});
    }
    {
        auto c = check(school);
        // Replaces the last byte of the modulus while keeping 512 digits. An RSA modulus is odd,
        // so its last byte is never 00 and this key always differs.
        c.key = pin.substr(0, 510) + "00";
        cases.push_back({"another key", c, false});
    }
    {
        auto c = check(school);
        // Half the pin: a matching prefix must not be enough.
        c.key = pin.substr(0, 256);
        cases.push_back({"short pin", c, false});
    }
    cases.push_back({"expired", check(expired), false});
    cases.push_back({"not yet valid", check(notYet), false});
    {
        // Even paired with its own key, an expired certificate is refused, so validity is checked
        // apart from the key.
        auto c = check(expired);
        c.key = PinOf(expired);
        cases.push_back({"expired with its own key", c, false});
    }
    {
        // An EC certificate with the same common name has no RSA modulus to compare, so it must be
        // refused.
        auto ec = test::MakeCertificate({.commonName = "KorvaneSRV"});
        auto c = check(ec);
        cases.push_back({"not an RSA key", c, false});
    }
    for (const Case& c : cases) EXPECT_EQ(AcceptPinnedCertificate(c.check), c.accepted) << c.name;
}

// ---- requests against a loopback school server --------------------------------------

class PinnedSchool : public SchoolClient {
protected:
    // Routes are registered before Start. /api/v1/busy answers 503 with srv_unavailable, unless
    // the other parameter asks for a different error body.
    void SetUp() override {
        server_.Http().Get("/api/v1/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"ok":true})", "application/json");
        });
        server_.Http().Get("/api/v1/busy", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 503;
            response.set_content(request.has_param("other") ? R"({"code":"OTHER"})" : R"({"error":"srv_unavailable"})",
                                 "application/json");
        });
        server_.Start();
    }

    std::string Url(const std::string& path) const { return server_.Origin() + path; }

    // HTTPS with the shared RSA certificate, so PinOf(SchoolCertificate()) is the right pin for
    // it. The server is built before SetUp runs.
    LoopbackServer server_{SchoolCertificate()};
};

TEST_F(PinnedSchool, RightPinAnswers) {
    TSchoolHttpClient client(server_.Origin(), Profile("right.ini", PinOf(SchoolCertificate()), "9"), Options());
    auto response = client.Get(Url("/api/v1/health"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_FALSE(client.CertificateRejected());
    // Exactly one answered request shows that the pinned connection carried just this call.
    EXPECT_EQ(server_.Requests(), 1);
}

TEST_F(PinnedSchool, WrongPinSendsNoRequestByte) {
    // A fresh RSA key, so its pin matches nothing the server presents.
    const std::string otherPin = PinOf(MakeRsaCertificate());
    TSchoolHttpClient client(server_.Origin(), Profile("wrong.ini", otherPin, "9"), Options());
    try {
        client.Post(Url("/api/v1/health"), R"({"secret":"x"})");
        ADD_FAILURE() << "the wrong server was accepted";
    } catch (const ESchoolCertificateFailure& error) {
        EXPECT_EQ(error.what(), kSchoolCertificateRefused);
    }
    EXPECT_TRUE(client.CertificateRejected());
    // A connection reached the pool, yet nothing reached the logger or routing, so the request
    // body never reached the server.
    EXPECT_GE(server_.Accepted(), 1);  // the handshake began
    EXPECT_EQ(server_.Requests(), 0);
    EXPECT_TRUE(server_.Seen().empty());
    EXPECT_TRUE(probes_.empty());  // a certificate failure says nothing about availability
}

TEST_F(PinnedSchool, PinnedKeyOnAnotherHostNameIsRefused) {
    // The same server and key, reached under a name the pin was not made for.
    const std::string pin = PinOf(SchoolCertificate());
    // The client's base names the server as localhost, while Url sends each request to 127.0.0.1.
    // The same server is thus named by two different hosts.
    TSchoolHttpClient client("https://localhost:" + std::to_string(server_.Port()), Profile("host.ini", pin, "9"),
                             Options());
    EXPECT_THROW(client.Get(Url("/api/v1/health")), ESchoolCertificateFailure);
    EXPECT_EQ(server_.Requests(), 0);
}

// A 503 carrying srv_unavailable must become a connection failure with the not-ready first line. A
// 503 with any other body is returned as an ordinary response. Neither one starts a probe.
TEST_F(PinnedSchool, ServerNotReadyIsAConnectionFailure) {
    TSchoolHttpClient client(server_.Origin(), Profile("busy.ini", PinOf(SchoolCertificate()), "9"), Options());
    try {
        client.Get(Url("/api/v1/busy"));
        ADD_FAILURE() << "no failure";
    } catch (const ESchoolConnectionFailure& error) {
        EXPECT_THAT(error.what(), StartsWith("Połączenie ze szkołą nie jest gotowe do pracy.\r\n\r\n"));
    }
    auto other = client.Get(Url("/api/v1/busy?other=1"));
    EXPECT_EQ(other.status, 503);
    EXPECT_EQ(other.body, R"({"code":"OTHER"})");
    EXPECT_TRUE(probes_.empty());
}

TEST_F(SchoolClient, UnreachableServerNotesAvailabilityAndProbesOnChange) {
    // A port just released by a loopback server, so connecting to it is refused.
    const int port = test::UnusedPort();
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    TSchoolHttpClient client(base, Profile("gone.ini", PinOf(SchoolCertificate()), "77"), Options());
    try {
        client.Get(base + "/api/v1/health");
        ADD_FAILURE() << "no failure";
    } catch (const ESchoolConnectionFailure& error) {
        EXPECT_THAT(error.what(), StartsWith(std::string(kUnreachableFirstLine) + "\r\n\r\n"));
    }
    // The first failure probes at once, using server_id 77 from the profile.
    EXPECT_EQ(probes_, std::vector<std::int64_t>{77});
    // 10000 ticks later is still within 60000 of the probe, so no second probe is expected.
    now_ += 10000;
    EXPECT_THROW(client.Get(base + "/api/v1/health"), ESchoolConnectionFailure);
    EXPECT_EQ(probes_.size(), 1u);  // still gone, within the minute
    ASSERT_TRUE(table_.Find(77));
    EXPECT_TRUE(table_.Find(77)->Unavailable);
}

// Note returns whether to probe. It does so when a server changes between success and failure,
// and, while it keeps failing, once 60000 ticks have passed since the last probe. That is why
// 62999 does not probe and 63000, 60000 after 3000, does.
TEST(AvailabilityTable, ProbesOnChangeAndOncePerMinuteWhileFailing) {
    TAvailabilityTable table;
    struct Step {
        bool succeeded;
        std::uint64_t now;
        bool probe;
    } steps[] = {
        {true, 1000, false},     // success with no entry: nothing to tell
        {true, 2000, false},     // success after success
        {false, 3000, true},     // went away
        {false, 13000, false},   // 10 s later
        {false, 62999, false},   // just under a minute after the probe
        {false, 63000, true},    // a minute after the probe
        {true, 64000, true},     // came back
        {true, 65000, false},
    };
    for (const Step& step : steps) EXPECT_EQ(table.Note(5, step.succeeded, step.now), step.probe) << step.now;

    TAvailabilityTable fresh;
    EXPECT_TRUE(fresh.Note(6, false, 0));  // first failure with no entry probes at once
    // 60000 after 0 is exactly a minute, so this failure probes. In the next call, 10 - 60000
    // wraps to a huge unsigned value, which also exceeds the minute.
    EXPECT_TRUE(fresh.Note(6, false, 60000));
    // The tick counter is unsigned: a wrapped difference still counts.
    EXPECT_TRUE(fresh.Note(6, false, 10));
}

TEST_F(SchoolClient, AnswerIsBoundedInTheTransport) {
    LoopbackServer server;
    // Answers with n bytes of 'a', with n taken from the query string.
    server.Http().Get("/big", [](const httplib::Request& request, httplib::Response& response) {
        std::size_t size = std::stoul(request.get_param_value("n"));
        response.set_content(std::string(size, 'a'), "text/plain");
    });
    server.Http().Get("/polish", [](const httplib::Request&, httplib::Response& response) {
        std::string text;
        for (int i = 0; i < 65536; ++i) text += "ą";  // 2 bytes, 1 character each
        response.set_content(text, "text/plain");
    });
    server.Start();
    TSchoolHttpClient client(server.Origin(), "/nonexistent.ini", Options());

    // 65536 is the limit: n=65536 fits whole, and n=65537 is flagged tooLarge.
    auto fits = client.Get(server.Origin() + "/big?n=65536");
    EXPECT_FALSE(fits.tooLarge);
    EXPECT_EQ(fits.body.size(), 65536u);
    auto over = client.Get(server.Origin() + "/big?n=65537");
    EXPECT_TRUE(over.tooLarge);
    auto huge = client.Get(server.Origin() + "/big?n=5000000");
    EXPECT_TRUE(huge.tooLarge);
    // The kept body stays within three times the limit, so the transport stops well before reading
    // five million bytes.
    EXPECT_LE(huge.body.size(), 3u * 65536u);
    // 65536 two-byte characters are 131072 bytes, yet the answer must still fit.
    auto polish = client.Get(server.Origin() + "/polish");
    EXPECT_FALSE(polish.tooLarge);  // the bound counts characters, not bytes
}

TEST_F(SchoolClient, CancelledReadEndsWithItsOwnError) {
    LoopbackServer server;
    server.Http().Post("/read", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    server.Start();
    TSchoolHttpClient client(server.Origin(), "/nonexistent.ini", Options());
    std::vector<bool> tracked;
    // Records whether each callback argument was set, and cancels the request it is handed.
    auto track = [&](std::shared_ptr<TSchoolRequest> request) {
        tracked.push_back(request != nullptr);
        if (request) request->Cancel();
    };
    try {
        // Cancelling inside the tracking callback must end PostRead with ESchoolReadCancelled,
        // even though the server answers.
        client.PostRead(server.Origin() + "/read", "{}", {}, track);
        ADD_FAILURE() << "not cancelled";
    } catch (const ESchoolReadCancelled& error) {
        EXPECT_EQ(error.what(), kReadCancelled);
    }
    // The callback runs twice: first with the request, then with null.
    EXPECT_EQ(tracked, (std::vector<bool>{true, false}));

    tracked.clear();
    auto keep = [&](std::shared_ptr<TSchoolRequest> request) { tracked.push_back(request != nullptr); };
    // Without cancelling, the callback gets the same two calls, and the server's body comes back.
    EXPECT_EQ(client.PostRead(server.Origin() + "/read", "{}", {{"X-Test", "1"}}, keep).body, "{}");
    EXPECT_EQ(tracked, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace korvane::net
