/*
 * Chooses the school server's ports. Three TCP ports come one after another, each search starting
 * just past the previous choice, and one UDP discovery port comes from a fixed range. Each
 * candidate is checked through a KorvanePortProbe, so the system probe can be swapped for another
 * view. Any search that finds nothing throws a SetupError.
 */
#include "modules/School/KorvaneSchoolPorts.h"

#include "common/Errors.h"
#include "platform/Ports.h"

#include <algorithm>

namespace korvane {
namespace {

constexpr int kSearchSpan = 100;
constexpr int kDiscoveryFirst = 18160;
constexpr int kDiscoveryLast = 18169;

bool InPortRange(int port) { return port >= 1024 && port <= 65535; }

}  // namespace

KorvanePortProbe SystemPortProbe() {
    return {[](int port) { return platform::TcpPortFreeExclusive(port); },
            [](int port) { return platform::UdpPortFreeExclusive(port); }};
}

int FindSetupTcpPort(const KorvanePortProbe& probe, int start) {
    if (!InPortRange(start)) throw SetupError("Nieprawidlowy zakres portow SRV.");
    // The search span is capped at the top of the port space: start 65500 checks only
    // 65500..65535.
    const int last = std::min(start + kSearchSpan - 1, 65535);
    for (int port = start; port <= last; ++port) {
        if (probe.tcpFree(port)) return port;
    }
    throw SetupError("Brak wolnego portu SRV.");
}

int FindSetupDiscoveryPort(const KorvanePortProbe& probe, int first, int last) {
    if (!InPortRange(first) || !InPortRange(last) || first > last) {
        throw SetupError("Nieprawidlowy zakres portow wykrywania SRV.");
    }
    for (int port = first; port <= last; ++port) {
        if (probe.udpFree(port)) return port;
    }
    throw SetupError("Brak wolnego portu wykrywania nowego SRV. Nie zatrzymano starego serwera.");
}

KorvaneSetupPorts GetSetupPorts(const KorvanePortProbe& probe, int httpStart) {
    KorvaneSetupPorts ports;
    ports.http = FindSetupTcpPort(probe, httpStart);
    // TLS starts searching just above HTTP, so if 8788 is taken it can land on 8789 or later, and
    // live follows whatever TLS got.
    ports.tls = FindSetupTcpPort(probe, ports.http + 1);
    ports.live = FindSetupTcpPort(probe, ports.tls + 1);
    ports.discovery = FindSetupDiscoveryPort(probe, kDiscoveryFirst, kDiscoveryLast);
    return ports;
}

}  // namespace korvane
