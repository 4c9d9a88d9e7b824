/*
 * Runs the school server's HTTP listener and, when a certificate is configured, an HTTPS listener,
 * both behind the same readiness gate. Start installs the gate, the built-in health, identity and
 * gateway routes and every route set added by AddRoutes on each listener, binds, starts the
 * listener threads and waits until they listen, then starts a watcher thread. The watcher marks
 * the server started after the configured delay and keeps checking the database; until both hold,
 * every path except health answers 503. Stop ends the watcher and listeners once and lets Wait
 * return.
 */
#include "tools/school-server/SchoolServer.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/CertificateStore.h"
#include "tools/school-server/DatabaseLogin.h"
#include "tools/shared/ServerStart.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace korvane::srv {

namespace {

constexpr std::string_view kJson = "application/json";

void SendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(WriteJson(body), std::string(kJson));
}

// The database answers when the server's own account logs in on the
// loopback port and a query runs, as the real program checks before it
// reports itself ready; an open port alone proves nothing.
bool DatabaseAnswers(const SrvConfig& config) {
    // Only a database on the loopback interface counts; a remote host or unset port is reported as
    // not answering without any query.
    if (config.databasePort <= 0 || (config.databaseHost != "127.0.0.1" && config.databaseHost != "localhost")) {
        return false;
    }
    try {
        // The one-second timeout keeps a hung database from stalling the watcher for long; any
        // result other than the text "1" counts as failure.
        return QueryDatabase({config.databasePort, config.databaseUser, config.databasePassword, config.databaseName},
                             "SELECT 1", std::chrono::milliseconds(1000)) == "1";
    } catch (const SetupError&) {
        return false;
    }
}

}  // namespace

Json IdentityJson(const SrvIdentity& identity) {
    return Json{{"ok", true},
                {"service", "KorvaneSRV"},
                {"server_id", identity.serverId},
                {"rspo", identity.rspo},
                {"lan_endpoint", identity.lanEndpoint},
                {"release", {{"version", identity.version}, {"srv_sha256", identity.srvSha256}}}};
}

// started, databaseOk and stopping are atomics read from request threads; done is guarded by mutex
// and signalled through changed.
struct SchoolServer::State {
    httplib::Server http;
    std::unique_ptr<httplib::SSLServer> https;
    std::vector<Routes> routes;
    std::vector<std::thread> threads;
    std::atomic<bool> started{false};
    std::atomic<bool> databaseOk{false};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

SchoolServer::SchoolServer(SrvConfig config, SrvIdentity identity)
    : config_(std::move(config)), identity_(std::move(identity)), state_(std::make_unique<State>()) {}

SchoolServer::~SchoolServer() { Stop(); }

// Route sets are applied inside Gate, which Start calls, so they must be added before Start to be
// served.
void SchoolServer::AddRoutes(Routes routes) { state_->routes.push_back(std::move(routes)); }

bool SchoolServer::Ready() const { return state_->started && state_->databaseOk; }

Json SchoolServer::Health() const {
    // "starting" before the startup delay has passed, "unavailable" after it while the database
    // fails, "ok" once it answers.
    const char* database = state_->databaseOk ? "ok" : (state_->started ? "unavailable" : "starting");
    return Json{{"ok", true},
                {"service", "KorvaneSRV"},
                {"server_status", Ready() ? "ready" : "starting"},
                {"database_status", database},
                {"version", identity_.version}};
}

void SchoolServer::Gate(httplib::Server& server) {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Before readiness only the health route gets through; identity, gateway and all added
        // routes get 503 SRV_UNAVAILABLE.
        if (req.path == "/api/v1/health" || Ready()) return httplib::Server::HandlerResponse::Unhandled;
        SendJson(res, 503, {{"ok", false}, {"code", "SRV_UNAVAILABLE"}, {"error", "Serwer szkoły uruchamia się."}});
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/api/v1/health", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, Health());
    });
    server.Get("/api/v1/installer/identity", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, IdentityJson(identity_));
    });
    // The central platform reaching back through the tunnel: only from a
    // trusted address and with the gateway key.
    server.Get("/api/v1/gateway/health", [this](const httplib::Request& req, httplib::Response& res) {
        // Needs all three: a listed remote address, a configured key and a matching header; an
        // empty configured key refuses every caller.
        if (!GatewayTrusts(req.remote_addr) || config_.gatewayKey.empty() ||
            req.get_header_value("X-Korvane-Gateway-Key") != config_.gatewayKey) {
            SendJson(res, 403, {{"ok", false}, {"code", "GATEWAY_REFUSED"}, {"error", "Brak dostępu bramy."}});
            return;
        }
        Json body = Health();
        body["server_id"] = identity_.serverId;
        SendJson(res, 200, body);
    });
    // Gate runs once per listener, so every route set is called for the HTTP server and again for
    // HTTPS.
    for (const auto& routes : state_->routes) routes(server);
}

bool SchoolServer::GatewayTrusts(const std::string& address) const {
    std::size_t start = 0;
    const std::string& list = config_.gatewayTrustedIps;
    // The <= lets the last entry after the final comma be checked; find returns npos there,
    // clamped to the list size.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (!address.empty() && Trim(std::string_view(list).substr(start, end - start)) == address) return true;
        start = end + 1;
    }
    return false;
}

void SchoolServer::Watch() {
    const auto startedAt = std::chrono::steady_clock::now();
    int quietTicks = 0;
    // Ticks every 200 ms until Stop; the wait wakes early once stopping is set.
    while (!state_->stopping) {
        const auto elapsed = std::chrono::steady_clock::now() - startedAt;
        if (elapsed >= std::chrono::milliseconds(config_.startupMilliseconds)) state_->started = true;
        // A login is dearer than a connect: once the database answers it is
        // asked again every few seconds, not on every tick.
        if (state_->started && (!state_->databaseOk || ++quietTicks >= 25)) {
            // With databaseCheck off the database is taken as answering without a query.
            state_->databaseOk = !config_.databaseCheck || DatabaseAnswers(config_);
            // quietTicks restarts after every check, so a healthy database is asked about every 25
            // ticks of 200 ms, roughly five seconds, while a failing one is retried every tick.
            quietTicks = 0;
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::milliseconds(200), [this] { return state_->stopping.load(); });
    }
}

namespace {

int Bind(httplib::Server& server, const std::string& host, int port) {
    // Port 0 lets the system pick a free port and returns it; otherwise the configured port is
    // returned on success and -1 on failure.
    if (port == 0) return server.bind_to_any_port(host);
    return server.bind_to_port(host, port) ? port : -1;
}

}  // namespace

void SchoolServer::Start() {
    auto& s = *state_;
    Gate(s.http);
    httpPort_ = Bind(s.http, config_.bind, config_.port);
    if (httpPort_ <= 0) throw SetupError("Port serwera szkoły jest zajęty: " + std::to_string(config_.port));
    // Any TLS setting turns HTTPS on; a certificate with tlsPort 0 still binds HTTPS, on a port
    // the system picks.
    if (config_.tlsPort > 0 || !config_.certificateFile.empty() || !config_.thumbprint.empty()) {
        // A certificate and key file pair wins over a thumbprint when both are given.
        if (!config_.certificateFile.empty() && !config_.privateKeyFile.empty()) {
            s.https =
                std::make_unique<httplib::SSLServer>(config_.certificateFile.c_str(), config_.privateKeyFile.c_str());
        } else if (!config_.thumbprint.empty()) {
            // The certificate the installer made, found by its thumbprint; the
            // key goes from the store into the TLS context only.
            auto store = platform::OpenCertificateStore(config_.certificateStore.empty()
                                                            ? platform::MachineCertificateStoreFolder()
                                                            : config_.certificateStore);
            std::string failure;
            // The callback runs while the server is constructed; a SetupError is kept in failure
            // so the thrown message can say why loading failed.
            s.https = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
                try {
                    store->UseForTlsServer(config_.thumbprint, context);
                    return true;
                } catch (const SetupError& error) {
                    failure = error.what();
                    return false;
                }
            });
            if (!s.https->is_valid()) {
                throw SetupError("Nie wczytano certyfikatu serwera szkoły " + config_.thumbprint + ": " + failure);
            }
        } else {
            throw SetupError("KorvaneSRV.ini nie wskazuje certyfikatu serwera ([tls] thumbprint).");
        }
        if (!s.https->is_valid()) throw SetupError("Nie wczytano certyfikatu serwera szkoły.");
        Gate(*s.https);
        tlsPort_ = Bind(*s.https, config_.bind, config_.tlsPort);
        if (tlsPort_ <= 0) {
            throw SetupError("Port HTTPS serwera szkoły jest zajęty: " + std::to_string(config_.tlsPort));
        }
        // The listener threads capture State by reference; Stop joins them before State can go
        // away.
        s.threads.emplace_back([&s] { s.https->listen_after_bind(); });
    }
    s.threads.emplace_back([&s] { s.http.listen_after_bind(); });
    std::vector<httplib::Server*> servers{&s.http};
    if (s.https) servers.push_back(s.https.get());
    // Start returns only after every listener accepts connections, and the watcher starts last.
    tools::WaitUntilListening(servers);
    s.threads.emplace_back([this] { Watch(); });
}

void SchoolServer::Stop() {
    auto& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        // A second or concurrent Stop, including the one from the destructor, waits for the first
        // to finish instead of stopping twice.
        if (s.stopping) {
            s.changed.wait(lock, [&s] { return s.done; });
            return;
        }
        s.stopping = true;
        // Wakes the watcher's 200 ms wait so it exits without finishing its tick.
        s.changed.notify_all();
    }
    s.http.stop();
    if (s.https) s.https->stop();
    for (auto& thread : s.threads) {
        if (thread.joinable()) thread.join();
    }
    std::lock_guard lock(s.mutex);
    // done is set only after every thread has joined; Wait and any waiting Stop return only then.
    s.done = true;
    s.changed.notify_all();
}

void SchoolServer::Wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->done; });
}

}  // namespace korvane::srv
