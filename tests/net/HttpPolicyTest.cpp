// The destination policy as a table: every row, every refusal, the case,
// pin and query rules, the answer limits, and paths the HTTP stack or the
// server could still rewrite after the check.
#include "common/Encoding.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uSetupHttpPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::net {
namespace {

// The form of pin the policy accepts: 64 lower-case hex characters. The policy checks only the
// form of the pin, not any certificate.
const std::string kPin(64, 'a');

std::string Central(std::size_t which = 0) {
    // hosts.size() - 1 needs at least one configured host, which
    // CentralHostsComeFromTheBuildConfiguration asserts.
    auto hosts = CentralHosts();
    // The index is clamped to the last host, so Central(1) falls back to the only host when just
    // one is configured.
    return std::string(hosts[std::min(which, hosts.size() - 1)]);
}

std::string Body(std::size_t bytes) {
    // Encodes that many raw bytes. The body limit counts decoded bytes, so Body(65536) is allowed
    // on the installer API and Body(65537) is refused.
    return Base64Encode(std::string(bytes, 'x'));
}

// One row of the policy table. If row is set, the request must be allowed with exactly the given
// row, limit and proxy flag; otherwise it must be refused with exactly the given message.
struct Case {
    std::string name;
    HttpRequest request;
    // Allowed: the row, the answer limit and whether a proxy may be used.
    std::optional<HttpRow> row;
    // Answer limit in bytes that the policy attaches to an allowed request; it is compared as is.
    std::uint64_t limit = 0;
    // The proxy flag expected in the decision. A request's proxy wish comes through only on some
    // rows, so this can be false even when the request asked for a proxy.
    bool useProxy = false;
    // Refused: the message.
    std::string refusal;
};

Case Allow(std::string name, HttpRequest request, HttpRow row, std::uint64_t limit, bool useProxy = false) {
    // An allowed case keeps an empty refusal message, which the test never reads.
    return {std::move(name), std::move(request), row, limit, useProxy, {}};
}

// "Destination refused" is the message for a request that matches no row. Rows broken by the form
// of a pin or a body give their own messages.
Case Refuse(std::string name, HttpRequest request, std::string message = "Destination refused") {
    return {std::move(name), std::move(request), std::nullopt, 0, false, std::move(message)};
}

HttpRequest Get(std::string url, std::string pin = {}, bool proxy = false) {
    // Members are in the order url, method, pin, body, proxy. A GET always carries an empty body
    // here, because a body on a download is refused.
    return {std::move(url), "GET", std::move(pin), {}, proxy};
}

HttpRequest Post(std::string url, std::string body = {}, std::string pin = {}) {
    // POST requests never ask for a proxy here.
    return {std::move(url), "POST", std::move(pin), std::move(body), false};
}

std::vector<Case> Cases() {
    // Base URLs with no trailing slash, so cases can append either ":port" or a path.
    const std::string c1 = "https://" + Central(0);
    const std::string c2 = "https://" + Central(1);
    const std::string identity = "/api/v1/installer/identity";
    const auto Pinned = HttpRow::PinnedSchoolIdentity;
    const auto Relay = HttpRow::RelayIdentity;
    const auto Local = HttpRow::LocalSchoolHealth;
    const auto Tunnel = HttpRow::TunnelHealth;
    const auto Downloads = HttpRow::CentralDownloads;
    const auto Api = HttpRow::CentralInstallerApi;
    // The answer limit on the central downloads row; every allowed download case expects it. The
    // other rows expect 4096 for identity and 65536 for the rest.
    const std::uint64_t big = kAnswerLimitCentralGet;

    // Grouped by row. Pinned rows never set useProxy even when asked, while relay identity and
    // downloads pass the proxy flag through. Paths and methods are case-sensitive, while host and
    // scheme are not. Any dot segment or encoded dot, slash or backslash in the path is refused,
    // but dots inside the query belong to the query and are allowed.
    return {
        // Pinned school identity: https, any host and port, 64-character pin, no query.
        Allow("pinned to a school host", Get("https://szkola.example:8443" + identity, kPin), Pinned, 4096),
        Allow("pinned to an address", Get("https://192.168.1.10" + identity, kPin), Pinned, 4096),
        Allow("pinned to an IPv6 literal", Get("https://[fd00::1]:8443" + identity, kPin), Pinned, 4096),
        Allow("pinned to a central host keeps the identity limit", Get(c1 + identity, kPin), Pinned, 4096),
        Allow("pinned never uses a proxy", Get("https://szkola.example" + identity, kPin, true), Pinned, 4096),
        Refuse("pinned with a 63-character pin", Get("https://szkola.example" + identity, std::string(63, 'a'))),
        Refuse("pinned with a 65-character pin", Get("https://szkola.example" + identity, std::string(65, 'a'))),
        Refuse("identity without a pin on a school host", Get("https://szkola.example" + identity)),
        Refuse("pinned with a query", Get("https://szkola.example" + identity + "?x=1", kPin)),
        Refuse("pinned with an empty query", Get("https://szkola.example" + identity + "?", kPin)),
        Refuse("pinned over http", Get("http://szkola.example" + identity, kPin)),
        Refuse("pinned with POST", Post("https://szkola.example" + identity, {}, kPin)),
        Refuse("pinned path in other case", Get("https://szkola.example/API/v1/installer/identity", kPin)),
        Refuse("upper-case pin", Get("https://szkola.example" + identity, std::string(64, 'A')),
               "Invalid certificate pin"),
        Refuse("pin with a non-hex letter", Get("https://szkola.example" + identity, std::string(63, 'a') + "g"),
               "Invalid certificate pin"),
        Refuse("pin of 64 non-ASCII characters", Get("https://szkola.example" + identity, [] {
                   // Each repetition adds a two-byte UTF-8 sequence. The pin has 64 characters but
                   // 128 bytes and no hex digit, so it fails the pin form rather than the length.
                   std::string pin;
                   for (int i = 0; i < 64; ++i) pin += "\xC4\x85";  // U+0105, one UTF-16 unit
                   return pin;
               }()),
               "Invalid certificate pin"),

        // Pinned station installer status: https, any host and port, POST of exactly "{}", pin, no query.
        Allow("pinned status", Post("https://szkola.example:8443/api/v1/sal/install/status", Base64Encode("{}"), kPin),
              HttpRow::PinnedSalInstallStatus, 65536),
        Allow("pinned status to an address",
              Post("https://192.168.1.10/api/v1/sal/install/status", Base64Encode("{}"), kPin),
              HttpRow::PinnedSalInstallStatus, 65536),
        Refuse("pinned status without a pin",
               Post("https://szkola.example/api/v1/sal/install/status", Base64Encode("{}"))),
        Refuse("pinned status with GET", Get("https://szkola.example/api/v1/sal/install/status", kPin)),
        Refuse("pinned status over http",
               Post("http://szkola.example/api/v1/sal/install/status", Base64Encode("{}"), kPin)),
        Refuse("pinned status with a query",
               Post("https://szkola.example/api/v1/sal/install/status?x=1", Base64Encode("{}"), kPin)),
        Refuse("pinned status on another SAL path",
               Post("https://szkola.example/api/v1/sal/install", Base64Encode("{}"), kPin)),
        Refuse("pinned status with an upper-case pin",
               Post("https://szkola.example/api/v1/sal/install/status", Base64Encode("{}"), std::string(64, 'A')),
               "Invalid certificate pin"),
        Refuse("pinned status with another body",
               Post("https://szkola.example/api/v1/sal/install/status", Base64Encode(R"({"a":1})"), kPin),
               "Invalid request body"),
        Refuse("pinned status without a body", Post("https://szkola.example/api/v1/sal/install/status", {}, kPin),
               "Invalid request body"),

        // Relay identity: a central host, port 443, GET, no pin, no query.
        Allow("relay identity", Get(c1 + "/native/17/api/v1/installer/identity"), Relay, 4096),
        Allow("relay identity on the second host with proxy", Get(c2 + "/native/1/api/v1/installer/identity", {}, true),
              Relay, 4096, true),
        Allow("relay identity with explicit port 443", Get(c1 + ":443/native/9/api/v1/installer/identity"), Relay,
              4096),
        Refuse("relay identity with a pin", Get(c1 + "/native/17/api/v1/installer/identity", kPin)),
        Refuse("relay identity with a query", Get(c1 + "/native/17/api/v1/installer/identity?x=1")),
        Refuse("relay identity of server 0", Get(c1 + "/native/0/api/v1/installer/identity")),
        Refuse("relay identity with a leading zero", Get(c1 + "/native/017/api/v1/installer/identity")),
        Refuse("relay identity without a server id", Get(c1 + "/native//api/v1/installer/identity")),
        Refuse("relay identity with a trailing slash", Get(c1 + "/native/1/api/v1/installer/identity/")),
        Refuse("relay identity on another host", Get("https://inny.example/native/1/api/v1/installer/identity")),
        Refuse("relay identity on port 8443", Get(c1 + ":8443/native/1/api/v1/installer/identity")),

        // Local school server health: http, 127.0.0.1, any port, any pin, query allowed.
        Allow("local health", Get("http://127.0.0.1:8080/api/v1/health"), Local, 65536),
        Allow("local health on the default port", Get("http://127.0.0.1/api/v1/health"), Local, 65536),
        Allow("local health with a query and a pin", Get("http://127.0.0.1:8080/api/v1/health?n=1", "x"), Local,
              65536),
        Allow("local health never uses a proxy", Get("http://127.0.0.1:8080/api/v1/health", {}, true), Local, 65536),
        Refuse("local health on localhost", Get("http://localhost:8080/api/v1/health")),
        Refuse("local health on 127.0.0.2", Get("http://127.0.0.2:8080/api/v1/health")),
        Refuse("local health on 127.1", Get("http://127.1:8080/api/v1/health")),
        Refuse("local health over https", Get("https://127.0.0.1:8080/api/v1/health")),
        Refuse("local health with POST", Post("http://127.0.0.1:8080/api/v1/health")),
        Refuse("local health other path", Get("http://127.0.0.1:8080/api/v1/health/")),

        // Tunnel health: http, 10.50.0.1, port 8788.
        Allow("tunnel health", Get("http://10.50.0.1:8788/tunnel/health?nonce=" + std::string(32, 'f')), Tunnel,
              65536),
        Refuse("tunnel health on port 8789", Get("http://10.50.0.1:8789/tunnel/health")),
        Refuse("tunnel health on the default port", Get("http://10.50.0.1/tunnel/health")),
        Refuse("tunnel health on 10.50.0.2", Get("http://10.50.0.2:8788/tunnel/health")),
        Refuse("tunnel health over https", Get("https://10.50.0.1:8788/tunnel/health")),

        // Central downloads: a central host, 443, GET below "/downloads/", no pin.
        Allow("download", Get(c1 + "/downloads/stable.json"), Downloads, big),
        Allow("download from the second host with proxy", Get(c2 + "/downloads/releases/1.2.3/release.json", {}, true),
              Downloads, big, true),
        Allow("download with a query", Get(c1 + "/downloads/x.zip?v=2"), Downloads, big),
        Allow("download host in upper case", Get("https://" + AsciiUpper(Central(0)) + "/downloads/x"), Downloads,
              big),
        Allow("download scheme in upper case", Get("HTTPS://" + Central(0) + "/downloads/x"), Downloads, big),
        Allow("download names with dots", Get(c1 + "/downloads/a..b/.hidden/x.."), Downloads, big),
        Refuse("download with a pin", Get(c1 + "/downloads/stable.json", kPin)),
        Refuse("download on port 8443", Get(c1 + ":8443/downloads/stable.json")),
        Refuse("download over http", Get("http://" + Central(0) + "/downloads/stable.json")),
        Refuse("download from another host", Get("https://evil.example/downloads/stable.json")),
        Refuse("download from a longer host", Get("https://" + Central(0) + ".evil.example/downloads/x")),
        Refuse("download from the host with a trailing dot", Get("https://" + Central(0) + "./downloads/x")),
        Refuse("download path in other case", Get(c1 + "/Downloads/x")),
        Refuse("download folder itself without slash", Get(c1 + "/downloads")),
        Refuse("download with POST", Post(c1 + "/downloads/x")),
        Refuse("download with a body", {c1 + "/downloads/x", "GET", {}, Body(2), false}, "Invalid request body"),

        // Central installer API: a central host, 443, POST "/installer_api.php", no pin.
        Allow("installer API", Post(c1 + "/installer_api.php", Body(10)), Api, 65536),
        Allow("installer API with the largest body", Post(c2 + "/installer_api.php", Body(65536)), Api, 65536),
        Allow("installer API without a body", Post(c1 + "/installer_api.php"), Api, 65536),
        Allow("installer API with a query", Post(c1 + "/installer_api.php?a=b", Body(1)), Api, 65536),
        Refuse("installer API with a body too large", Post(c1 + "/installer_api.php", Body(65537)),
               "Invalid request body"),
        Refuse("installer API with a body that is no Base64", Post(c1 + "/installer_api.php", "abc"),
               "Invalid request body"),
        Refuse("installer API with a pin", Post(c1 + "/installer_api.php", Body(1), kPin)),
        Refuse("installer API with a pin and a bad body", Post(c1 + "/installer_api.php", "abc", kPin)),
        Refuse("installer API with GET", Get(c1 + "/installer_api.php")),
        Refuse("installer API path in other case", Post(c1 + "/Installer_api.php")),
        Refuse("installer API on another host", Post("https://evil.example/installer_api.php")),

        // Methods are case-sensitive; others match no row.
        Refuse("lower-case get", {c1 + "/downloads/x", "get", {}, {}, false}),
        Refuse("PUT", {c1 + "/downloads/x", "PUT", {}, {}, false}),
        Refuse("HEAD", {c1 + "/downloads/x", "HEAD", {}, {}, false}),
        Refuse("empty method", {c1 + "/downloads/x", "", {}, {}, false}),

        // The URL itself.
        Refuse("user name", Get("https://user@" + Central(0) + "/downloads/x")),
        Refuse("user name and password", Get("https://user:pw@" + Central(0) + "/downloads/x")),
        Refuse("empty user info", Get("https://@" + Central(0) + "/downloads/x")),
        Refuse("fragment", Get(c1 + "/downloads/x#y")),
        Refuse("carriage return", Get(c1 + "/downloads/x\r")),
        Refuse("line feed", Get(c1 + "/downloads/x\nHost: evil")),
        Refuse("blank in the path", Get(c1 + "/downloads/a b")),
        Refuse("tab in the path", Get(c1 + "/downloads/a\tb")),
        Refuse("non-ASCII in the path", Get(c1 + "/downloads/\xC5\xBC")),
        Refuse("relative URL", Get("/downloads/x")),
        Refuse("empty URL", Get("")),
        Refuse("ftp", Get("ftp://" + Central(0) + "/downloads/x")),
        Refuse("one slash after the scheme", Get("https:/" + Central(0) + "/downloads/x")),
        Refuse("port 0", Get(c1 + ":0/downloads/x")),
        Refuse("port 65536", Get(c1 + ":65536/downloads/x")),
        Refuse("empty port", Get(c1 + ":/downloads/x")),
        Refuse("port with a sign", Get(c1 + ":+443/downloads/x")),
        Refuse("encoded host", Get("https://%70" + Central(0).substr(1) + "/downloads/x")),
        Refuse("backslash in the authority", Get("https://evil.example\\@" + Central(0) + "/downloads/x")),
        Refuse("unclosed IPv6 literal", Get("https://[fd00::1/api/v1/installer/identity", kPin)),

        // Paths that could be rewritten after the check (the dot-segment mend).
        Refuse("dot-dot segment", Get(c1 + "/downloads/../installer_api.php")),
        Refuse("dot segment", Get(c1 + "/downloads/./stable.json")),
        Refuse("trailing dot-dot segment", Get(c1 + "/downloads/x/..")),
        Refuse("trailing dot segment", Get(c1 + "/downloads/x/.")),
        Refuse("encoded dots", Get(c1 + "/downloads/%2e%2e/installer_api.php")),
        Refuse("encoded dots in upper case", Get(c1 + "/downloads/%2E%2E/installer_api.php")),
        Refuse("half-encoded dots", Get(c1 + "/downloads/.%2e/installer_api.php")),
        Refuse("encoded dot in a name", Get(c1 + "/downloads/stable%2ejson")),
        Refuse("encoded slash", Get(c1 + "/downloads/..%2finstaller_api.php")),
        Refuse("encoded slash in upper case", Get(c1 + "/downloads/..%2Finstaller_api.php")),
        Refuse("encoded backslash", Get(c1 + "/downloads/..%5cinstaller_api.php")),
        Refuse("encoded backslash in upper case", Get(c1 + "/downloads/..%5Cinstaller_api.php")),
        Refuse("backslash", Get(c1 + "/downloads/..\\installer_api.php")),
        Refuse("dot segment on the local health row", Get("http://127.0.0.1:8080/api/v1/x/../health")),
        Refuse("dot segment in the relay path", Get(c1 + "/native/1/../1/api/v1/installer/identity")),
        Allow("dots in the query are the query's", Get(c1 + "/downloads/x?p=../y"), Downloads, big),
    };
}

// An allowed case must decide AllowedRequest with the expected row, answer limit and proxy flag. A
// refused case must decide Refusal with exactly the expected message.
TEST(HttpPolicy, TableOfRowsAndRefusals) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto decision = CheckHttpRequest(c.request);
        if (c.row) {
            auto* allowed = std::get_if<AllowedRequest>(&decision);
            // The streamed operand is evaluated only when the assertion fails, that is when the
            // decision holds a Refusal, so std::get cannot meet the wrong alternative here.
            ASSERT_NE(allowed, nullptr) << std::get<Refusal>(decision).message;
            EXPECT_EQ(allowed->row, *c.row);
            EXPECT_EQ(allowed->answerLimit, c.limit);
            EXPECT_EQ(allowed->useProxy, c.useProxy);
        } else {
            auto* refusal = std::get_if<Refusal>(&decision);
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(refusal->message, c.refusal);
        }
    }
}

TEST(HttpPolicy, AllowedRequestCarriesWhatTheTransferNeeds) {
    // The host is given in upper case, and the query holds an escape, to show what the decision
    // normalises and what it keeps.
    auto decision = CheckHttpRequest(Post("https://" + AsciiUpper(Central(0)) + "/installer_api.php?a=%41",
                                          Base64Encode(std::string_view("{\"action\":\"inspect\"}"))));
    ASSERT_TRUE(std::holds_alternative<AllowedRequest>(decision));
    const auto& allowed = std::get<AllowedRequest>(decision);
    // The upper-case host still counts as central.
    EXPECT_TRUE(allowed.centralHost);
    EXPECT_EQ(allowed.method, "POST");
    // The decision carries the decoded body bytes, not the Base64 text of the request.
    EXPECT_EQ(std::string(allowed.body.begin(), allowed.body.end()), "{\"action\":\"inspect\"}");
    // The target is the path plus the query, with the escape %41 kept as written.
    EXPECT_EQ(allowed.url.Target(), "/installer_api.php?a=%41");
    // The port missing from the URL is filled in as 443 for https.
    EXPECT_EQ(allowed.url.port, 443);
    EXPECT_TRUE(allowed.pin.empty());

    // A pinned row keeps the pin for the transfer and is not central. Rebuilt gives back the URL
    // with its explicit port.
    auto pinned = CheckHttpRequest(Get("https://szkola.example:8443/api/v1/installer/identity", kPin));
    ASSERT_TRUE(std::holds_alternative<AllowedRequest>(pinned));
    EXPECT_EQ(std::get<AllowedRequest>(pinned).pin, kPin);
    EXPECT_FALSE(std::get<AllowedRequest>(pinned).centralHost);
    EXPECT_EQ(std::get<AllowedRequest>(pinned).url.Rebuilt(), "https://szkola.example:8443/api/v1/installer/identity");
}

TEST(HttpPolicy, OnlyCentralDownloadsMayAskForARange) {
    const std::string central = "https://" + std::string(CentralHosts()[0]);
    // Only url and method are given; pin, body and proxy keep their defaults.
    HttpRequest download{central + "/downloads/releases/0.9.8/KorvaneSRV/KorvaneSRV-0.9.8-win32.zip", "GET"};
    // range_from and if_range come through into the decision only on the central downloads row.
    download.rangeFrom = 4096;
    download.ifRange = "\"v\"";
    auto allowed = CheckHttpRequest(download);
    ASSERT_TRUE(std::holds_alternative<AllowedRequest>(allowed));
    EXPECT_EQ(std::get<AllowedRequest>(allowed).rangeFrom, 4096u);
    EXPECT_EQ(std::get<AllowedRequest>(allowed).ifRange, "\"v\"");

    HttpRequest api{central + "/installer_api.php", "POST"};
    // Even a range from 0 counts as asking for a range. On any row but downloads it is refused
    // with "Invalid request", not "Destination refused".
    api.rangeFrom = 0;
    HttpRequest health{"http://127.0.0.1:8080/api/v1/health", "GET"};
    health.rangeFrom = 10;
    for (const HttpRequest& request : {api, health}) {
        auto refused = CheckHttpRequest(request);
        ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << request.url;
        EXPECT_EQ(std::get<Refusal>(refused).message, "Invalid request");
    }
}

TEST(HttpPolicy, CentralHostsComeFromTheBuildConfiguration) {
    ASSERT_FALSE(CentralHosts().empty());
    // Every configured host is stored in lower case and still matches in upper case, so
    // IsCentralHost compares without regard to case.
    for (std::string_view host : CentralHosts()) {
        EXPECT_EQ(std::string(host), AsciiLower(host));
        EXPECT_TRUE(IsCentralHost(AsciiUpper(host)));
    }
    // A name that is not on the list is not central, and neither is the empty string.
    EXPECT_FALSE(IsCentralHost("korvane.pl"));
    EXPECT_FALSE(IsCentralHost(""));
}

}  // namespace
}  // namespace korvane::net
