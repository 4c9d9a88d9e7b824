#pragma once
// The tunnel probe: one bounded attempt to reach the VPS health endpoint at
// 10.50.0.1:8788 through this computer's own WireGuard interface, with a
// fresh nonce that the answer must echo.
#include "platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::net {

inline constexpr std::string_view kTunnelPeer = "10.50.0.1";
inline constexpr std::uint16_t kTunnelPort = 8788;
inline constexpr std::string_view kTunnelHealthUrl = "http://10.50.0.1:8788/tunnel/health";
inline constexpr std::size_t kHealthAnswerLimit = 2048;

// A probe: true when the tunnel is confirmed; always sets the elapsed
// milliseconds and the error text (empty on success). Never throws by
// contract; a caller still guards against one that does.
using TTunnelProbe = std::function<bool(std::uint32_t& elapsedMs, std::string& error)>;

// True when the system routes `peer` from exactly the local address `expected`.
bool RouteUsesLocalAddress(std::string_view peer, std::string_view expected);

// A JSON object of at most 2048 characters with ok true, service
// "korvane-wg-health-v1" and nonce equal to `nonce` (32 characters).
bool IsValidHealthAnswer(std::string_view body, std::string_view nonce);

// 32 lower-case hexadecimal digits, new for every call.
std::string NewTunnelNonce();

struct TunnelProbeOptions {
    // "KorvaneSRV.ini" beside the running executable when empty.
    std::filesystem::path iniPath;
    // Where the health endpoint is asked (tests inside a namespace keep the default).
    std::string peer{kTunnelPeer};
    std::uint16_t port = kTunnelPort;
    // What the attempt is timed by; none: the system clock.
    platform::Clock* clock = nullptr;
};

// The default probe.
bool ProbeTunnel(std::uint32_t& elapsedMs, std::string& error);
bool ProbeTunnel(std::uint32_t& elapsedMs, std::string& error, const TunnelProbeOptions& options);

}  // namespace korvane::net
