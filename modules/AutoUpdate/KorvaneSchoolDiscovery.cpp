/*
 * Finds one school server on the LAN by broadcasting a discover request with a fresh random nonce
 * and vetting every answer. FindSetupSchool drops answers that are too large, malformed, from
 * another protocol or command, or that fail to echo the nonce. It also drops answers without a
 * positive integer server_id, repeats of an id, and senders outside this computer's subnets.
 * Confirm then asks the central platform for that server's identity and checks it against the
 * sender and the pinned HTTPS identity. SystemDiscoveryNetwork binds the search to the platform
 * broadcast and the local address list.
 */
#include "modules/AutoUpdate/KorvaneSchoolDiscovery.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "net/uSetupHttpUrl.h"
#include "platform/Random.h"

#include <algorithm>
#include <set>

namespace korvane {
namespace {

// Also passed to the broadcast as its per-answer limit.
constexpr std::size_t kMaxDatagramBytes = 2048;

// Normalizes an integer or a string to text, so 42 and "42" compare equal; an absent field or any
// other type gives an empty string.
std::string Id(const Json& object, const char* name) {
    const auto value = object.find(name);
    if (value == object.end()) return {};
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    return value->is_string() ? value->get<std::string>() : std::string();
}

// The server behind one answer, when every proof agrees; nothing otherwise.
std::optional<KorvaneLanSchool> Confirm(KorvaneEngine& engine, const std::string& serverId, const std::string& sender) {
    // Any std::exception is logged and only this answer is skipped, so one bad responder does not
    // end the search.
    try {
        const Json identity =
            SendSetupSchoolRequest(engine, WipedJson(Json{{"action", "identity"}, {"server_id", std::stoll(serverId)}}));
        if (Id(identity, "server_id") != serverId) return std::nullopt;
        const std::string endpoint = JsonString(identity, "lan_endpoint");
        const auto url = net::SplitHttpUrl(endpoint);
        // The host of the registered LAN endpoint must be the address the datagram came from.
        if (!url || url->host != sender) return std::nullopt;
        const KorvaneSchoolIdentity pinned =
            GetPinnedSchoolIdentity(engine, endpoint, JsonString(identity, "fingerprint"));
        // An empty rspo is rejected even when both identities agree on it.
        if (Id(pinned.identity, "server_id") != serverId || Id(pinned.identity, "rspo") != Id(identity, "rspo") ||
            Id(identity, "rspo").empty()) {
            return std::nullopt;
        }
        return KorvaneLanSchool{JsonString(identity, "school_name"), serverId};
    } catch (const std::exception& error) {
        WriteKorvaneSetupLog(engine.log, "sal-discovery", "INFO",
                             "Pominieto odpowiedz " + sender + ": " + error.what());
        return std::nullopt;
    }
}

}  // namespace

KorvaneDiscoveryNetwork SystemDiscoveryNetwork() {
    KorvaneDiscoveryNetwork network;
    network.broadcast = [](std::string_view request) {
        platform::LanBroadcast search;
        search.firstPort = kKorvaneDiscoveryFirstPort;
        search.lastPort = kKorvaneDiscoveryLastPort;
        search.maxBytes = kMaxDatagramBytes;
        return platform::BroadcastAndCollect(request, search);
    };
    network.addresses = platform::LocalIpv4Addresses;
    return network;
}

KorvaneLanSchool FindSetupSchool(KorvaneEngine& engine, const KorvaneDiscoveryNetwork& network) {
    // 16 random bytes become the hex nonce; only answers that echo it count, so replies to other
    // searches are ignored.
    std::array<std::uint8_t, 16> random{};
    platform::RandomBytes(random);
    const std::string nonce = HexLower(random);
    const std::string request = WriteJson(
        Json{{"protocol", kKorvaneDiscoveryProtocol}, {"cmd", "discover"}, {"nonce", nonce}});
    const std::vector<platform::LocalIpv4> addresses = network.addresses();

    std::set<std::string> seen;
    std::vector<KorvaneLanSchool> candidates;
    for (const platform::LanDatagram& datagram : network.broadcast(request)) {
        if (datagram.body.size() > kMaxDatagramBytes) continue;
        const std::optional<Json> answer = TryParseJson(datagram.body);
        if (!answer || !answer->is_object() || JsonString(*answer, "protocol") != kKorvaneDiscoveryProtocol ||
            JsonString(*answer, "cmd") != "candidate" || JsonString(*answer, "nonce") != nonce) {
            continue;
        }
        const auto id = answer->find("server_id");
        if (id == answer->end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) continue;
        const std::string serverId = std::to_string(id->get<std::int64_t>());
        // The id is recorded before the subnet check and confirmation, so a later answer with the
        // same id from another sender is never tried.
        if (!seen.insert(serverId).second) continue;
        // Local means the sender lies in the subnet of at least one of our own IPv4 addresses.
        const bool local = std::any_of(addresses.begin(), addresses.end(), [&](const platform::LocalIpv4& own) {
            return platform::InSubnet(datagram.sender, own);
        });
        if (!local) continue;
        if (auto school = Confirm(engine, serverId, datagram.sender)) candidates.push_back(std::move(*school));
    }
    if (candidates.empty()) {
        throw SetupError("Nie znaleziono dzialajacego, potwierdzonego SRV szkoly. Nie utworzono nowego serwera ani bazy.");
    }
    // With several confirmed schools, the search refuses to pick one.
    if (candidates.size() > 1) {
        throw SetupError(
            "W sieci sa serwery kilku szkol. Wymagany jawny wybor szkoly; nie wybrano pierwszego hosta.");
    }
    return candidates.front();
}

}  // namespace korvane
