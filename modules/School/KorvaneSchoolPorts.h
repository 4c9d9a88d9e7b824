#pragma once
// The school server's ports: HTTP, TLS and live on TCP in a row from 8787,
// discovery on UDP in 18160-18169. Each is proven free by an exclusive bind
// on all addresses, so a port another program holds is never chosen.
#include <functional>

namespace korvane {

struct KorvaneSetupPorts {
    int http = 0;
    int tls = 0;
    int live = 0;
    int discovery = 0;
};

// Whether a port is free; the system's exclusive binds by default, tests
// pass their own view.
struct KorvanePortProbe {
    std::function<bool(int port)> tcpFree;
    std::function<bool(int port)> udpFree;
};
KorvanePortProbe SystemPortProbe();

// The first free TCP port from `start`, over at most 100 consecutive ports
// and never above 65535.
int FindSetupTcpPort(const KorvanePortProbe& probe, int start);
// The first free UDP port in first..last.
int FindSetupDiscoveryPort(const KorvanePortProbe& probe, int first, int last);

// Get-SetupPorts: HTTP from httpStart, TLS after it, live after that,
// discovery in 18160-18169.
KorvaneSetupPorts GetSetupPorts(const KorvanePortProbe& probe = SystemPortProbe(), int httpStart = 8787);

}  // namespace korvane
