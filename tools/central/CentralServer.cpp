/*
 * Runs the reference platform's listeners on cpp-httplib servers: HTTPS for the installer API,
 * downloads and the native relay, an optional plain HTTP health listener, and an admin listener
 * for faults, journal and state. Each public route first takes a matching fault from the
 * FaultBoard, which can replace the answer, alter its echo or lose it. Otherwise the route
 * delegates to InstallerApi, the download area or RelayRequest, and HTTPS and health requests are
 * recorded in the Journal. Start builds, routes, binds and launches the listeners on their own
 * threads; Stop stops and joins them once, and Wait blocks until that is done.
 */
#include "tools/central/CentralServer.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "tools/central/DownloadAreaServe.h"
#include "tools/central/Relay.h"
#include "tools/shared/ServerStart.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <thread>

namespace korvane::central {

namespace {

// Limit on an installer API reply, counted by Utf16Length in UTF-16 code units rather than bytes:
// a reply of 70000 ASCII characters is replaced by 500 INSTALL_REPLY_TOO_LARGE.
constexpr std::size_t kMaxApiReply = 65536;
constexpr std::string_view kJson = "application/json";

void SendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(WriteJson(body), std::string(kJson));
}

// A reply that promises a body and closes the connection before any of it.
void LoseReply(httplib::Response& res, std::size_t promised) {
    // The provider returns false on its first call, so httplib abandons the response after the
    // headers and the promised body never arrives. The length is at least 1 so that even an empty
    // text promises a body.
    res.set_content_provider(std::max<std::size_t>(promised, 1), std::string(kJson),
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// A Status fault becomes the whole answer. Retry-After and code are sent only when the fault sets
// them, and an empty error falls back to a fixed text, as JSON or plain text.
void ApplyStatusFault(httplib::Response& res, const Fault& fault, bool json) {
    res.status = fault.status;
    if (!fault.retryAfter.empty()) res.set_header("Retry-After", fault.retryAfter);
    if (json) {
        Json body{{"ok", false}};
        if (!fault.code.empty()) body["code"] = fault.code;
        body["error"] = fault.error.empty() ? "Usterka testowa." : fault.error;
        res.set_content(WriteJson(body), std::string(kJson));
    } else {
        res.set_content(fault.error.empty() ? "Usterka testowa.\n" : fault.error, "text/plain; charset=utf-8");
    }
}

// Null for an empty body, the parsed value for JSON, otherwise only the byte count, so non-JSON
// bodies are not copied into the journal.
Json RequestBodyForJournal(const httplib::Request& req) {
    if (req.body.empty()) return nullptr;
    if (auto json = TryParseJson(req.body)) return *json;
    return Json{{"bytes", req.body.size()}};
}

}  // namespace

// Splits at the last colon, so "::1:8443" gives host "::1" and port 8443. An empty host, an empty
// or non-numeric port, or one outside 0-65535 gives nothing; "-1" parses through from_chars and
// then fails the range check.
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Endpoint endpoint;
    endpoint.host = std::string(text.substr(0, colon));
    const auto digits = text.substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), endpoint.port).ec != std::errc{} ||
        endpoint.port < 0 || endpoint.port > 65535) {
        return std::nullopt;
    }
    return endpoint;
}

// State shared by listener threads, Stop and Wait. stopping and done change only under mutex, and
// stopped is signalled once done is set.
struct CentralServer::Listeners {
    std::unique_ptr<httplib::SSLServer> https;
    httplib::Server admin;
    std::unique_ptr<httplib::Server> health;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    bool done = false;
};

// The API, fault board and journal are held by reference and used from listener threads, so they
// must outlive the server.
CentralServer::CentralServer(InstallerApi& api, FaultBoard& faults, Journal& journal, CentralOptions options)
    : api_(api), faults_(faults), journal_(journal), options_(std::move(options)),
      listeners_(std::make_unique<Listeners>()) {}

// Joins the listener threads, whose lambdas use this and Listeners, before either is destroyed.
CentralServer::~CentralServer() { Stop(); }

void CentralServer::RouteHttps() {
    auto& server = *listeners_->https;
    server.set_payload_max_length(1024 * 1024);
    // Journaled before the answer is written, so a client that reads the
    // journal after its answer always finds its own request there.
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        journal_.Record({"https", req.method, req.path, {}, res.status, RequestBodyForJournal(req)});
    });

    server.Post("/installer_api.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto request = TryParseJson(req.body);
        if (!request || !request->is_object()) {
            SendJson(res, 400, {{"ok", false}, {"code", "INSTALL_REQUEST_INVALID"}, {"error", "Oczekiwano obiektu JSON."}});
            return;
        }
        const auto action = JsonString(*request, "action");
        // The fault is taken by action name before the API runs, so under a Status fault Handle is
        // never called.
        const auto fault = faults_.Take("api", action);
        if (fault && fault->kind == FaultKind::Status) {
            ApplyStatusFault(res, *fault, true);
            return;
        }
        auto reply = api_.Handle(*request);
        if (fault && fault->kind == FaultKind::WrongEcho) AlterEcho(reply.body, fault->member);
        const auto text = WriteJson(reply.body);
        if (Utf16Length(text) > kMaxApiReply) {
            SendJson(res, 500, {{"ok", false}, {"code", "INSTALL_REPLY_TOO_LARGE"}, {"error", "Odpowiedź za długa."}});
            return;
        }
        // Handle has already run, so whatever it committed stands and only the answer is lost. The
        // size check comes first, so an oversize reply is reported as 500 even when it would be
        // lost.
        if (reply.dropReply || (fault && fault->kind == FaultKind::LoseReply)) {
            LoseReply(res, text.size());
            return;
        }
        res.status = reply.status;
        res.set_content(text, std::string(kJson));
    });

    server.Get("/downloads/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string relative = req.matches[1];
        const auto fault = faults_.Take("download", relative);
        if (fault && fault->kind == FaultKind::Status) {
            ApplyStatusFault(res, *fault, false);
            return;
        }
        // Served maps the relative path before Find looks it up; faults of other kinds, or none,
        // go on to ServeDownload.
        const auto file = api_.Area().Find(api_.Area().Served(relative));
        if (!file) {
            res.status = 404;
            res.set_content("Nie ma takiego pliku.\n", "text/plain; charset=utf-8");
            return;
        }
        ServeDownload(req, res, *file, fault);
    });

    const auto relay = [this](const httplib::Request& req, httplib::Response& res) {
        // The route allows 1 to 18 digits, which always fit std::int64_t, so from_chars reads the
        // whole id.
        const std::string id = req.matches[1];
        const std::string rest = req.matches[2];
        std::int64_t serverId = 0;
        std::from_chars(id.data(), id.data() + id.size(), serverId);
        const auto fault = faults_.Take("relay", id);
        if (fault && fault->kind == FaultKind::Status) {
            ApplyStatusFault(res, *fault, true);
            return;
        }
        const auto target = api_.RelayTargetOf(serverId);
        if (!target) {
            SendJson(res, 404, {{"ok", false}, {"code", "INSTALL_SERVER_UNKNOWN"}, {"error", "Nieznany serwer szkoły."}});
            return;
        }
        auto url = target->lanEndpoint + rest;
        // The query is rebuilt and re-encoded from httplib's parameter multimap. Repeated names
        // survive, but the order follows the names: ?b=2&a=1 is sent as ?a=1&b=2.
        if (!req.params.empty()) {
            url += '?';
            bool first = true;
            for (const auto& [name, value] : req.params) {
                if (!first) url += '&';
                url += httplib::detail::encode_query_param(name) + "=" + httplib::detail::encode_query_param(value);
                first = false;
            }
        }
        const auto answer =
            RelayRequest(req.method, url, target->certificate, req.body, req.get_header_value("Content-Type"));
        // Only an unreached target becomes 503 SRV_UNAVAILABLE. Any answer it gave, error statuses
        // included, is passed on as it came.
        if (!answer.reached) {
            SendJson(res, 503, {{"ok", false}, {"code", "SRV_UNAVAILABLE"}, {"error", answer.error}});
            return;
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType.empty() ? "application/octet-stream" : answer.contentType);
    };
    server.Get(R"(/native/([0-9]{1,18})(/.*))", relay);
    server.Post(R"(/native/([0-9]{1,18})(/.*))", relay);
}

void CentralServer::RouteHealth() {
    auto& server = *listeners_->health;
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        journal_.Record({"health", req.method, req.path, req.get_param_value("nonce"), res.status, nullptr});
    });
    server.Get("/tunnel/health", [this](const httplib::Request& req, httplib::Response& res) {
        static const Regex noncePattern("^[a-f0-9]{32}$");
        const auto nonce = req.get_param_value("nonce");
        if (!noncePattern.Matches(nonce)) {
            SendJson(res, 400, {{"ok", false}, {"error", "Nieprawidłowy identyfikator próby."}});
            return;
        }
        // Health probes carry no target, so their faults are taken under the fixed target "*".
        const auto fault = faults_.Take("health", "*");
        if (fault && fault->kind == FaultKind::Status) {
            ApplyStatusFault(res, *fault, true);
            return;
        }
        Json body{{"ok", true}, {"service", "korvane-wg-health-v1"}, {"nonce", nonce}};
        // The altered nonce makes the echo differ from what the caller sent.
        if (fault && fault->kind == FaultKind::WrongEcho) AlterEcho(body, "nonce");
        SendJson(res, 200, body);
    });
}

void CentralServer::RouteAdmin() {
    auto& server = listeners_->admin;
    // Accepts one rule or {"faults": [...]}. Rules are added one by one, so if FaultFromJson
    // throws on a later rule the earlier ones stay on the board.
    server.Post("/admin/fault", [this](const httplib::Request& req, httplib::Response& res) {
        const auto body = TryParseJson(req.body);
        try {
            if (!body) throw SetupError("Oczekiwano JSON.");
            if (body->is_object() && body->contains("faults")) {
                for (const auto& rule : (*body)["faults"]) faults_.Add(FaultFromJson(rule));
            } else {
                faults_.Add(FaultFromJson(*body));
            }
        } catch (const SetupError& error) {
            SendJson(res, 400, {{"ok", false}, {"error", error.what()}});
            return;
        }
        SendJson(res, 200, {{"ok", true}, {"faults", faults_.List()}});
    });
    server.Get("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, {{"ok", true}, {"faults", faults_.List()}});
    });
    server.Delete("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
        faults_.Clear();
        SendJson(res, 200, {{"ok", true}});
    });
    server.Get("/admin/journal", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, {{"ok", true}, {"entries", journal_.Entries()}});
    });
    server.Delete("/admin/journal", [this](const httplib::Request&, httplib::Response& res) {
        journal_.Clear();
        SendJson(res, 200, {{"ok", true}});
    });
    // {"channel": "stable", "version": "0.9.10"}: the channel now points at
    // that version, through the pointer the release build signed for it.
    server.Post("/admin/publish", [this](const httplib::Request& req, httplib::Response& res) {
        const auto body = TryParseJson(req.body);
        try {
            if (!body || !body->is_object()) throw SetupError("Oczekiwano JSON.");
            api_.Area().PublishPointer(JsonString(*body, "channel"), JsonString(*body, "version"));
        } catch (const SetupError& error) {
            SendJson(res, 400, {{"ok", false}, {"error", error.what()}});
            return;
        }
        SendJson(res, 200, {{"ok", true}});
    });
    server.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, {{"ok", true}, {"state", ModelToJson(api_.Snapshot())}});
    });
    // The reply is set first and Stop runs on a detached thread. Stop joins the admin listener
    // thread, which is running this handler, so an inline call would wait on itself.
    server.Post("/admin/shutdown", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, {{"ok", true}});
        std::thread([this] { Stop(); }).detach();
    });
}

void CentralServer::Start() {
    auto& l = *listeners_;
    // Created here because it loads the certificate and key files; is_valid reports whether they
    // loaded.
    l.https = std::make_unique<httplib::SSLServer>(options_.certificate.c_str(), options_.privateKey.c_str());
    if (!l.https->is_valid()) {
        throw SetupError("Nie wczytano certyfikatu platformy: " + options_.certificate.string());
    }
    // Small answers would otherwise wait for Nagle's delayed acknowledgement.
    l.https->set_tcp_nodelay(true);
    RouteHttps();
    RouteAdmin();
    if (options_.health) {
        l.health = std::make_unique<httplib::Server>();
        RouteHealth();
    }
    // Port 0 binds any free port and returns the one chosen, for example 49152, which HttpsPort
    // then reports; a failed bind gives -1 and throws.
    const auto bind = [](httplib::Server& server, const Endpoint& endpoint, const char* what) {
        const int port = endpoint.port == 0 ? server.bind_to_any_port(endpoint.host)
                                            : (server.bind_to_port(endpoint.host, endpoint.port) ? endpoint.port : -1);
        if (port <= 0) {
            throw SetupError(std::string("Nie można nasłuchiwać (") + what + ") na " + endpoint.host + ":" +
                             std::to_string(endpoint.port));
        }
        return port;
    };
    httpsPort_ = bind(*l.https, options_.https, "https");
    adminPort_ = bind(l.admin, options_.admin, "admin");
    if (l.health) healthPort_ = bind(*l.health, *options_.health, "health");
    // The threads capture Listeners by reference; it sits on the heap behind listeners_, so its
    // address stays fixed.
    l.threads.emplace_back([&l] { l.https->listen_after_bind(); });
    l.threads.emplace_back([&l] { l.admin.listen_after_bind(); });
    if (l.health) l.threads.emplace_back([&l] { l.health->listen_after_bind(); });
    std::vector<httplib::Server*> servers{l.https.get(), &l.admin};
    if (l.health) servers.push_back(l.health.get());
    tools::WaitUntilListening(servers);
}

void CentralServer::Stop() {
    auto& l = *listeners_;
    {
        std::unique_lock lock(l.mutex);
        if (l.stopping) {
            // A second caller (the destructor after an admin shutdown) waits
            // for the first to finish joining.
            l.stopped.wait(lock, [&l] { return l.done; });
            return;
        }
        l.stopping = true;
    }
    // Stopping each server ends its listen loop so the joins can return. Without Start there are
    // no threads and https is null, so Stop only marks done.
    if (l.https) l.https->stop();
    l.admin.stop();
    if (l.health) l.health->stop();
    for (auto& thread : l.threads) {
        if (thread.joinable()) thread.join();
    }
    // done is set only after every join, so waiters resume once no listener thread runs.
    std::lock_guard lock(l.mutex);
    l.done = true;
    l.stopped.notify_all();
}

void CentralServer::Wait() {
    auto& l = *listeners_;
    std::unique_lock lock(l.mutex);
    l.stopped.wait(lock, [&l] { return l.done; });
}

}  // namespace korvane::central
