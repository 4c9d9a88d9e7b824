/*
 * Checks that a school server answers through the tunnel as itself by sending a GET to its gateway
 * health endpoint at the tunnel address and port, carrying its gateway key. Returns nothing on
 * success, otherwise a sentence naming the reason: no address, no connection, a non-200 status or
 * a body that does not identify the server.
 */
#include "tools/central/ReverseCheck.h"

#include "common/Json.h"

#include <httplib.h>

namespace korvane::central {

std::optional<std::string> ReachSchoolServer(const Installation& installation, std::chrono::seconds timeout) {
    // Without a tunnel address or a positive port there is nowhere to connect, so no request is
    // made.
    if (installation.wgAddress.empty() || installation.srvPort <= 0) {
        return "serwer szkoły nie ma adresu w tunelu.";
    }
    httplib::Client client(installation.wgAddress, static_cast<int>(installation.srvPort));
    // Connect, read and write each get the full timeout, so one call can last longer than a single
    // timeout.
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const auto where = installation.wgAddress + ":" + std::to_string(installation.srvPort);
    const auto result = client.Get("/api/v1/gateway/health", {{"X-Korvane-Gateway-Key", installation.gatewayKey}});
    if (!result) return "brak połączenia z " + where + " (" + httplib::to_string(result.error()) + ").";
    if (result->status != 200) return where + " odpowiedział HTTP " + std::to_string(result->status) + ".";
    const auto body = TryParseJson(result->body);
    // Every condition must hold; for example an integer server_id of 7 when 8 is expected, or "8"
    // sent as a string, is refused.
    if (!body || !JsonIsTrue(*body, "ok") || JsonString(*body, "service") != "KorvaneSRV" ||
        !body->contains("server_id") || !(*body)["server_id"].is_number_integer() ||
        (*body)["server_id"].get<std::int64_t>() != installation.serverId) {
        return where + " nie potwierdził tożsamości serwera szkoły.";
    }
    return std::nullopt;
}

}  // namespace korvane::central
