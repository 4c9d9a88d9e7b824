#pragma once
// The reference school server in service mode: plain HTTP on the server port
// (health), HTTPS on the TLS port with the school's own certificate (pinned
// identity), and one gate that answers 503 SRV_UNAVAILABLE to everything but
// the health check until the server is ready. Later endpoints (SAL, tablet
// fleet, operator login) are added through AddRoutes and sit behind the gate.
#include "common/Json.h"
#include "tools/school-server/SrvConfig.h"

#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace korvane::srv {

struct SrvIdentity {
    std::int64_t serverId = 0;
    std::string rspo;
    std::string version;    // "a.b.c" of this program
    std::string srvSha256;  // hash of the package it was installed from
    std::string lanEndpoint;
};

Json IdentityJson(const SrvIdentity& identity);

class SchoolServer {
public:
    // Routes are added to both listeners (plain and TLS).
    using Routes = std::function<void(httplib::Server&)>;

    SchoolServer(SrvConfig config, SrvIdentity identity);
    ~SchoolServer();

    void AddRoutes(Routes routes);
    // Binds both listeners; throws SetupError when a port or the certificate fails.
    void Start();
    void Stop();
    void Wait();
    bool Ready() const;
    Json Health() const;
    // The bound ports (a configured 0 takes any free port).
    int HttpPort() const { return httpPort_; }
    int TlsPort() const { return tlsPort_; }

private:
    struct State;
    void Gate(httplib::Server& server);
    bool GatewayTrusts(const std::string& address) const;
    void Watch();

    SrvConfig config_;
    SrvIdentity identity_;
    std::unique_ptr<State> state_;
    int httpPort_ = 0;
    int tlsPort_ = 0;
};

}  // namespace korvane::srv
