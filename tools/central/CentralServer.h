#pragma once
// The listeners of the reference platform: HTTPS for the installer API, the
// download area and the relay; plain HTTP for the tunnel health answer; a
// loopback admin listener for faults, the journal and the state.
#include "tools/central/Faults.h"
#include "tools/central/InstallerApi.h"
#include "tools/central/Journal.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvane::central {

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
};

// "host:port"; nothing when it does not parse.
std::optional<Endpoint> ParseEndpoint(std::string_view text);

struct CentralOptions {
    Endpoint https;
    std::filesystem::path certificate;  // PEM chain for both central host names
    std::filesystem::path privateKey;
    Endpoint admin;
    std::optional<Endpoint> health;
};

class CentralServer {
public:
    CentralServer(InstallerApi& api, FaultBoard& faults, Journal& journal, CentralOptions options);
    ~CentralServer();
    CentralServer(const CentralServer&) = delete;
    CentralServer& operator=(const CentralServer&) = delete;

    // Binds every listener and serves on background threads. Throws SetupError
    // when a listener cannot bind or the certificate does not load.
    void Start();
    void Stop();
    // Blocks until Stop (from another thread or the admin shutdown request).
    void Wait();

    int HttpsPort() const { return httpsPort_; }
    int AdminPort() const { return adminPort_; }
    int HealthPort() const { return healthPort_; }

private:
    struct Listeners;
    void RouteHttps();
    void RouteHealth();
    void RouteAdmin();

    InstallerApi& api_;
    FaultBoard& faults_;
    Journal& journal_;
    CentralOptions options_;
    std::unique_ptr<Listeners> listeners_;
    int httpsPort_ = 0;
    int adminPort_ = 0;
    int healthPort_ = 0;
};

}  // namespace korvane::central
