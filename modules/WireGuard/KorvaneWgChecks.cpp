#include "modules/WireGuard/KorvaneWgChecks.h"

#include "common/Encoding.h"
#include "common/Errors.h"

#include <algorithm>
#include <array>

namespace korvane {
namespace {

// Packs the four octets big-endian, so Ipv4(10, 50, 0, 1) is 0x0A320001 and numeric order matches
// address order.
constexpr std::uint32_t Ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

constexpr std::uint32_t kVps = Ipv4(10, 50, 0, 1);
constexpr std::uint32_t kPoolFirst = Ipv4(10, 50, 0, 0);
constexpr std::uint32_t kPoolLast = Ipv4(10, 50, 255, 255);
// No school address can fall in 10.50.0.x, where the VPS sits, or on the pool's last address.
constexpr std::uint32_t kSchoolFirst = Ipv4(10, 50, 1, 1);
constexpr std::uint32_t kSchoolLast = Ipv4(10, 50, 255, 254);
constexpr long long kKeepalive = 25;

const char* const kRouteRefused = "Niedozwolona trasa WireGuard. Dozwolony tylko VPS /32.";

std::uint32_t RequireIpv4(std::string_view text) {
    const auto address = ParseWgIpv4(text);
    if (!address) throw SetupError("Nieprawidlowy adres IPv4.");
    return *address;
}

// A decimal number of 1 to `digits` digits, nothing else.
std::optional<unsigned> Decimal(std::string_view text, std::size_t digits) {
    if (text.empty() || text.size() > digits) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

bool IsEndpoint(std::string_view endpoint) {
    // The last colon splits host from port. The host may hold only letters, digits, dots and
    // hyphens. The port must be 1 to 65535, and leading zeros pass, so "vpn.example:0443" is
    // accepted.
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view host = endpoint.substr(0, colon);
    const bool hostOk = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    const auto port = Decimal(endpoint.substr(colon + 1), 5);
    return hostOk && port && *port >= 1 && *port <= 65535;
}

}  // namespace

bool IsPrivateIpv4(std::uint32_t address) {
    return (address >> 24) == 10 || (address >> 16) == Ipv4(0, 0, 192, 168) || (address >> 20) == (Ipv4(0, 0, 172, 16) >> 4);
}

KorvaneWgPeer KorvaneWgPeerFromJson(const Json& wireguard) {
    KorvaneWgPeer peer;
    if (!wireguard.is_object()) return peer;
    peer.address = JsonString(wireguard, "address");
    peer.vpsAddress = JsonString(wireguard, "vps_address");
    peer.vpsPublicKey = JsonString(wireguard, "vps_public_key");
    peer.endpoint = JsonString(wireguard, "endpoint");
    peer.allowedIps = JsonString(wireguard, "allowed_ips");
    // keepalive is taken only when it is an integer; a float or a string leaves the peer's
    // default.
    const auto keepalive = wireguard.find("keepalive");
    if (keepalive != wireguard.end() && keepalive->is_number_integer()) peer.keepalive = keepalive->get<long long>();
    return peer;
}

void AssertWgKey(std::string_view value) {
    auto bytes = Base64Decode(value);
    if (!bytes) throw SetupError("Nieprawidlowy klucz publiczny WireGuard.");
    // The key must decode to exactly 32 bytes, re-encode to the very same text and not be all
    // zeros. Re-encoding catches non-canonical padding or stray characters. The decoded bytes are
    // wiped before any throw.
    const bool valid = bytes->size() == 32 && Base64Encode(*bytes) == value &&
                       std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
    Cleanse(*bytes);
    if (!valid) throw SetupError("Nieprawidlowy klucz WireGuard.");
}

std::optional<std::uint32_t> ParseWgIpv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        // Parts 0 to 2 end at the next dot, and part 3 takes all that is left. So "1.2.3.4.5"
        // fails because "4.5" is not decimal, and "1.2.3" fails for lack of a third dot.
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view number = text.substr(0, dot);
        const auto value = Decimal(number, 3);
        // Canonical: no leading zero, at most 255.
        if (!value || *value > 255 || (number.size() > 1 && number.front() == '0')) return std::nullopt;
        address = address << 8 | *value;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return address;
}

SecretText GetSetupWgConfig(std::string_view privateKey, const KorvaneWgPeer& peer) {
    AssertWgKey(privateKey);
    AssertWgKey(peer.vpsPublicKey);
    const std::uint32_t address = RequireIpv4(peer.address);
    const std::uint32_t vps = RequireIpv4(peer.vpsAddress);
    if (!IsPrivateIpv4(address) || !IsPrivateIpv4(vps)) throw SetupError("Nieprawidlowy prywatny adres tunelu.");
    if (address == vps || vps != kVps || peer.allowedIps != peer.vpsAddress + "/32" || peer.keepalive != kKeepalive)
        throw SetupError(kRouteRefused);
    if (address < kSchoolFirst || address > kSchoolLast)
        throw SetupError("Adres szkoly poza zatwierdzona pula WireGuard.");
    if (!IsEndpoint(peer.endpoint)) throw SetupError("Nieprawidlowy endpoint WireGuard.");

    // Sized once, so no reallocation leaves a copy of the key behind.
    std::string text;
    // The literal parts total well under 256 characters, so this bound holds the whole text.
    text.reserve(256 + privateKey.size() + peer.address.size() + peer.vpsPublicKey.size() + peer.endpoint.size() +
                 peer.allowedIps.size());
    for (const std::string_view part :
         {std::string_view("[Interface]\nPrivateKey = "), privateKey, std::string_view("\nAddress = "),
          std::string_view(peer.address), std::string_view("/32\n\n[Peer]\nPublicKey = "),
          std::string_view(peer.vpsPublicKey), std::string_view("\nEndpoint = "), std::string_view(peer.endpoint),
          std::string_view("\nAllowedIPs = "), std::string_view(peer.allowedIps),
          std::string_view("\nPersistentKeepalive = 25\n")}) {
        text += part;
    }
    return SecretText(std::move(text));
}

void AssertSetupWgRoutes(const std::optional<KorvaneWgPeer>& peer, const std::vector<platform::Ipv4Route>& routes,
                         std::string_view ownedAlias) {
    // Targets are the VPS address and, when a peer is given, the school address. Routes on
    // ownedAlias are skipped.
    std::vector<std::uint32_t> targets{kVps};
    if (peer) targets.push_back(RequireIpv4(peer->address));
    for (const auto& route : routes) {
        if (!ownedAlias.empty() && route.interfaceAlias == ownedAlias) continue;
        const std::string_view prefix = route.destinationPrefix;
        const std::size_t slash = prefix.find('/');
        const auto address = ParseWgIpv4(prefix.substr(0, slash));
        const auto length = slash == std::string_view::npos ? std::nullopt : Decimal(prefix.substr(slash + 1), 2);
        if (!address || !length || *length > 32) throw SetupError("Nieprawidlowa trasa IPv4 komputera.");
        if (*length == 0) continue;  // the default route is expected
        const std::uint32_t mask = *length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *length);
        const std::uint32_t first = *address & mask;
        const std::uint32_t last = first | ~mask;
        const bool onLink = route.nextHop == "0.0.0.0";
        const bool overlapsPool = first <= kPoolLast && last >= kPoolFirst;
        const bool holdsTarget = std::any_of(targets.begin(), targets.end(),
                                             [&](std::uint32_t target) { return target >= first && target <= last; });
        if ((onLink && overlapsPool) || holdsTarget) {
            throw SetupError("Konflikt sieci WireGuard KORVANE z trasa " + route.destinationPrefix + " na " +
                             route.interfaceAlias +
                             ". Nie zmieniono tej trasy. Administrator sieci musi usunac kolizje. Kod instalacji "
                             "mozna zachowac lub wznowic przerwana instalacje.");
        }
    }
}

std::optional<KorvaneWgConfig> ParseSetupWgConfig(std::string_view text) {
    static constexpr std::array<std::string_view, 9> kLines{
        "[Interface]\n", "PrivateKey = ", "Address = ", "\n", "[Peer]\n",
        "PublicKey = ", "Endpoint = ", "AllowedIPs = ", "PersistentKeepalive = "};
    std::array<SecretText, 9> values;
    std::string_view rest = text;
    // Matches the fixed line prefixes in order. A prefix ending in a newline is a whole line with
    // no value. Any other prefix takes the rest of its line, so values 1, 2 and 5 to 8 hold the
    // private key, address, public key, endpoint, AllowedIPs and keepalive.
    for (std::size_t i = 0; i < kLines.size(); ++i) {
        if (rest.substr(0, kLines[i].size()) != kLines[i]) return std::nullopt;
        rest.remove_prefix(kLines[i].size());
        if (kLines[i].back() == '\n') continue;
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        values[i] = SecretText::Copy(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    KorvaneWgConfig config;
    config.privateKey = values[1].Clone();
    const std::string address(values[2].View());
    // The address must carry "/32", which is cut off to give the peer's bare address.
    if (!address.ends_with("/32")) return std::nullopt;
    config.peer.address = address.substr(0, address.size() - 3);
    config.peer.vpsPublicKey = values[5].View();
    config.peer.endpoint = values[6].View();
    config.peer.allowedIps = values[7].View();
    const std::size_t slash = config.peer.allowedIps.find('/');
    config.peer.vpsAddress = config.peer.allowedIps.substr(0, slash);
    // Any keepalive other than "25" becomes 0, which the rebuild below then refuses.
    config.peer.keepalive = values[8].View() == "25" ? kKeepalive : 0;
    try {
        // Rebuilding the text and comparing it whole rejects trailing lines, extra blanks,
        // carriage returns, and every field that GetSetupWgConfig refuses.
        if (!GetSetupWgConfig(config.privateKey.View(), config.peer).Equals(text)) return std::nullopt;
    } catch (const SetupError&) {
        return std::nullopt;
    }
    return config;
}

}  // namespace korvane
