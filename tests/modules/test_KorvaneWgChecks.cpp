// The tunnel's input checks: keys, the peer of the bootstrap, the exact
// configuration text and its reading back, and the local routes that would
// collide with the tunnel network.
#include "common/Encoding.h"
#include "common/Errors.h"
#include "modules/WireGuard/KorvaneWgChecks.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

// A valid private key: 44 characters of base64 encoding 32 bytes, with one pad character.
const std::string kPrivate = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8hISE=";  // 32 bytes
const std::string kVpsKey = "c2Vjb25kIGtleSBzZWNvbmQga2V5IHNlY29uZCBrZXk=";

// A peer that passes every check; each refusal case changes one or two fields of it.
KorvaneWgPeer GoodPeer() {
    return {.address = "10.50.1.7",
            .vpsAddress = "10.50.0.1",
            .vpsPublicKey = kVpsKey,
            .endpoint = "vpn.korvane.pl:51820",
            .allowedIps = "10.50.0.1/32",
            .keepalive = 25};
}

// Only SetupError is caught; any other exception escapes into the test.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no error)";
}

constexpr const char* kBadKey = "Nieprawidlowy klucz WireGuard.";
constexpr const char* kNotBase64 = "Nieprawidlowy klucz publiczny WireGuard.";
// Also the refusal for a keepalive other than 25, not only for the routed addresses.
constexpr const char* kRoute = "Niedozwolona trasa WireGuard. Dozwolony tylko VPS /32.";
constexpr const char* kPool = "Adres szkoly poza zatwierdzona pula WireGuard.";
constexpr const char* kPrivateAddress = "Nieprawidlowy prywatny adres tunelu.";
constexpr const char* kIpv4 = "Nieprawidlowy adres IPv4.";
constexpr const char* kEndpoint = "Nieprawidlowy endpoint WireGuard.";

TEST(WgKey, AcceptsOnlyCanonicalThirtyTwoNonZeroBytes) {
    const Bytes zeros(32, 0);
    const Bytes short31(31, 7);
    const Bytes long33(33, 7);
    struct Case {
        std::string key;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {kPrivate, nullptr},
        {kVpsKey, nullptr},
        {Base64Encode(zeros), kBadKey},
        {Base64Encode(short31), kBadKey},
        {Base64Encode(long33), kBadKey},
        // The last character carries bits that a canonical text leaves zero.
        {kPrivate.substr(0, 42) + "F=", kBadKey},
        {"", kBadKey},
        {"not base64 at all!", kNotBase64},
        {kPrivate + "\n", kNotBase64},
    };
    for (const auto& c : cases) {
        const std::string got = MessageOf([&] { AssertWgKey(c.key); });
        EXPECT_EQ(got, c.error ? c.error : "(no error)") << c.key;
    }
}

TEST(WgIpv4, OnlyCanonicalDottedForm) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"10.50.1.1", 0x0A320101u}, {"0.0.0.0", 0u},   {"255.255.255.255", 0xFFFFFFFFu},
        {"10.50.01.1", {}},         {"10.50.1", {}},   {"10.50.1.1.", {}},
        {"10.50.1.256", {}},        {" 10.50.1.1", {}}, {"10.50.1.1/32", {}},
        {"1e.0.0.1", {}},           {"", {}},          {"1000.1.1.1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseWgIpv4(c.text), c.value) << c.text;
}

TEST(WgConfig, ExactTextForAValidPeer) {
    // The text is exact: address with /32, a blank line between the sections, and a final newline.
    EXPECT_EQ(GetSetupWgConfig(kPrivate, GoodPeer()).View(),
              "[Interface]\nPrivateKey = " + kPrivate +
                  "\nAddress = 10.50.1.7/32\n\n[Peer]\nPublicKey = " + kVpsKey +
                  "\nEndpoint = vpn.korvane.pl:51820\nAllowedIPs = 10.50.0.1/32\nPersistentKeepalive = 25\n");
}

// The allowed-IPs must be exactly the central address as /32 and keepalive 25; a school address
// inside another private network fails the pool rule, while a public address fails the
// private-address rule first.
TEST(WgConfig, RefusesEveryPeerOutsideTheRules) {
    struct Case {
        const char* what;
        std::function<void(KorvaneWgPeer&)> change;
        const char* error;
    } cases[] = {
        {"keepalive 30", [](auto& p) { p.keepalive = 30; }, kRoute},
        {"every address routed", [](auto& p) { p.allowedIps = "0.0.0.0/0"; }, kRoute},
        {"another central address", [](auto& p) { p.vpsAddress = "10.50.0.2"; p.allowedIps = "10.50.0.2/32"; }, kRoute},
        {"allowed ips of a wider block", [](auto& p) { p.allowedIps = "10.50.0.1/16"; }, kRoute},
        {"school equals central", [](auto& p) { p.address = "10.50.0.1"; }, kRoute},
        {"school below its pool", [](auto& p) { p.address = "10.50.0.7"; }, kPool},
        {"school at the pool's broadcast", [](auto& p) { p.address = "10.50.255.255"; }, kPool},
        {"school in another private network", [](auto& p) { p.address = "192.168.1.5"; }, kPool},
        {"public school address", [](auto& p) { p.address = "8.8.8.8"; }, kPrivateAddress},
        {"public central address", [](auto& p) { p.vpsAddress = "1.1.1.1"; }, kPrivateAddress},
        {"school address not canonical", [](auto& p) { p.address = "10.50.1.07"; }, kIpv4},
        {"school address missing", [](auto& p) { p.address.clear(); }, kIpv4},
        {"endpoint without port", [](auto& p) { p.endpoint = "vpn.korvane.pl"; }, kEndpoint},
        {"endpoint port 0", [](auto& p) { p.endpoint = "vpn.korvane.pl:0"; }, kEndpoint},
        {"endpoint port 65536", [](auto& p) { p.endpoint = "vpn.korvane.pl:65536"; }, kEndpoint},
        {"endpoint with a line break", [](auto& p) { p.endpoint = "vpn\n[Peer]:51820"; }, kEndpoint},
        {"endpoint with a blank", [](auto& p) { p.endpoint = "vpn korvane:51820"; }, kEndpoint},
        {"central key of 32 zero bytes", [](auto& p) { p.vpsPublicKey = Base64Encode(Bytes(32, 0)); }, kBadKey},
    };
    for (const auto& c : cases) {
        KorvaneWgPeer peer = GoodPeer();
        c.change(peer);
        EXPECT_EQ(MessageOf([&] { GetSetupWgConfig(kPrivate, peer); }), c.error) << c.what;
    }
    // Accepted edges: the first host past the central's block, the host below the pool's
    // broadcast, and an inner address ending in 0.
    for (const char* address : {"10.50.1.1", "10.50.255.254", "10.50.17.0"}) {
        KorvaneWgPeer peer = GoodPeer();
        peer.address = address;
        EXPECT_NO_THROW(GetSetupWgConfig(kPrivate, peer)) << address;
    }
    EXPECT_EQ(MessageOf([] { GetSetupWgConfig("", GoodPeer()); }), kBadKey);
}

TEST(WgConfig, PeerFromTheBootstrap) {
    const Json good = {{"address", "10.50.1.7"},      {"vps_address", "10.50.0.1"},
                       {"vps_public_key", kVpsKey},   {"endpoint", "vpn.korvane.pl:51820"},
                       {"allowed_ips", "10.50.0.1/32"}, {"keepalive", 25}};
    // A complete bootstrap object gives a peer whose configuration is accepted.
    EXPECT_NO_THROW(GetSetupWgConfig(kPrivate, KorvaneWgPeerFromJson(good)));

    Json textKeepalive = good;
    textKeepalive["keepalive"] = "25";
    // A keepalive given as text is not converted, so the peer fails the route rule.
    EXPECT_EQ(MessageOf([&] { GetSetupWgConfig(kPrivate, KorvaneWgPeerFromJson(textKeepalive)); }), kRoute);
    Json numberAddress = good;
    // The good address as one integer; only text is read, so it fails as an IPv4 address.
    numberAddress["address"] = 171049223;
    EXPECT_EQ(MessageOf([&] { GetSetupWgConfig(kPrivate, KorvaneWgPeerFromJson(numberAddress)); }), kIpv4);
    // From a non-object every field is empty, and the key is refused before any address, so the
    // key message is what surfaces.
    EXPECT_EQ(MessageOf([&] { GetSetupWgConfig(kPrivate, KorvaneWgPeerFromJson(Json::array())); }), kBadKey);
}

TEST(WgConfig, ReadsBackOnlyItsOwnText) {
    const std::string text(GetSetupWgConfig(kPrivate, GoodPeer()).View());
    const auto parsed = ParseSetupWgConfig(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->privateKey.View(), kPrivate);
    EXPECT_EQ(parsed->peer.address, "10.50.1.7");
    EXPECT_EQ(parsed->peer.vpsAddress, "10.50.0.1");
    EXPECT_EQ(parsed->peer.endpoint, "vpn.korvane.pl:51820");
    // Parsing and re-writing reproduces the text exactly.
    EXPECT_EQ(GetSetupWgConfig(parsed->privateKey.View(), parsed->peer).View(), text);

    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // Any deviation from the exact written form is unreadable: an extra section, a lost blank
    // line, CRLF endings, a wider route or address mask, another keepalive, a doubled blank, a
    // missing final newline or empty text.
    for (const std::string& bad : {
             text + "[Peer]\n", replaced("\n\n", "\n"), replaced("\n", "\r\n"),
             replaced("AllowedIPs = 10.50.0.1/32", "AllowedIPs = 0.0.0.0/0"),
             replaced("PersistentKeepalive = 25", "PersistentKeepalive = 30"),
             replaced("Address = 10.50.1.7/32", "Address = 10.50.1.7/24"),
             replaced("Endpoint = ", "Endpoint =  "), text.substr(0, text.size() - 1), std::string(),
         }) {
        EXPECT_FALSE(ParseSetupWgConfig(bad)) << bad;
    }
}

// Routes on-link over any part of the pool collide, while routes through a router collide only
// when they cover the central or the school address; the default route and routes on the owned
// tunnel adapter are exempt.
TEST(WgRoutes, CollisionsWithTheTunnelNetwork) {
    const std::string conflict = "Konflikt sieci WireGuard KORVANE z trasa ";
    struct Case {
        const char* what;
        platform::Ipv4Route route;
        std::string error;  // empty: accepted
    } cases[] = {
        {"default route", {"0.0.0.0/0", "192.168.1.1", "eth0"}, ""},
        {"LAN of the school", {"192.168.1.0/24", "0.0.0.0", "eth0"}, ""},
        {"loopback", {"127.0.0.0/8", "0.0.0.0", "lo"}, ""},
        {"neighbouring 10.49 network on-link", {"10.49.0.0/16", "0.0.0.0", "eth0"}, ""},
        {"pool on-link on another adapter", {"10.50.0.0/16", "0.0.0.0", "eth1"},
         conflict + "10.50.0.0/16 na eth1. Nie zmieniono tej trasy. Administrator sieci musi usunac kolizje. Kod "
                    "instalacji mozna zachowac lub wznowic przerwana instalacje."},
        {"part of the pool on-link", {"10.50.200.0/24", "0.0.0.0", "eth1"}, conflict + "10.50.200.0/24 na eth1."},
        {"all of 10/8 through a router", {"10.0.0.0/8", "192.168.1.1", "eth0"}, conflict + "10.0.0.0/8 na eth0."},
        {"the central address itself", {"10.50.0.1/32", "192.168.1.1", "eth0"}, conflict + "10.50.0.1/32 na eth0."},
        {"the school address through a router", {"10.50.1.0/24", "192.168.1.1", "eth0"},
         conflict + "10.50.1.0/24 na eth0."},
        {"another school's block through a router", {"10.50.9.0/24", "192.168.1.1", "eth0"}, ""},
        {"a host bit in the prefix", {"10.50.0.77/16", "192.168.1.1", "eth0"}, conflict + "10.50.0.77/16 na eth0."},
        {"the tunnel's own routes", {"10.50.0.0/16", "0.0.0.0", "KorvaneSchool"}, ""},
        {"prefix without length", {"10.50.0.0", "0.0.0.0", "eth0"}, "Nieprawidlowa trasa IPv4 komputera."},
        {"prefix length 33", {"10.0.0.0/33", "0.0.0.0", "eth0"}, "Nieprawidlowa trasa IPv4 komputera."},
        {"IPv6 prefix", {"fe80::/64", "::", "eth0"}, "Nieprawidlowa trasa IPv4 komputera."},
    };
    KorvaneWgPeer peer = GoodPeer();
    for (const auto& c : cases) {
        const std::string got = MessageOf([&] { AssertSetupWgRoutes(peer, {c.route}, "KorvaneSchool"); });
        // Only the leading part is compared, so cases after the first give just the start of the
        // message.
        if (c.error.empty()) EXPECT_EQ(got, "(no error)") << c.what;
        else EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.what;
    }
    // Without a peer only the central address is a target; without an owned
    // alias the tunnel's own routes count too.
    EXPECT_NO_THROW(AssertSetupWgRoutes(std::nullopt, {{"10.50.1.0/24", "192.168.1.1", "eth0"}}));
    EXPECT_NE(MessageOf([] { AssertSetupWgRoutes(std::nullopt, {{"10.50.0.1/32", "0.0.0.0", "KorvaneSchool"}}); }),
              "(no error)");
}

}  // namespace
}  // namespace korvane
