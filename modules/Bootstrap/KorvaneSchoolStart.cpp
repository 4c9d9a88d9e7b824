/*
 * Brings the school server up as a service and runs its acceptance checks. StartSetupSchool checks
 * schema compatibility and adds a [tls] section to KorvaneSRV.ini when none exists. It then
 * refuses a foreign start-up task or service, creates or reuses the service, starts it and waits
 * for readiness. Next it repairs the LAN address, restarting the server when the ini changed, and
 * finally runs TestSetupSchoolCore: local health, tunnel route, LAN identity and the platform's
 * reverse connection. AssertSetupServiceOwnership and PrepareSetupSchoolNetwork are separate entry
 * points that refuse another installation's service, database or firewall rules before changing
 * anything.
 */
#include "modules/Bootstrap/KorvaneSchoolStart.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSchoolContext.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/Bootstrap/KorvaneSchoolLanRepair.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/WireGuard/KorvaneWireGuard.h"
#include "platform/Files.h"
#include "platform/Ports.h"

#include <array>
#include <system_error>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The limit is counted in UTF-16 units; the reader is given three times as many bytes.
constexpr std::size_t kMaxHealthCharacters = 65536;
// Fast failures hit the attempt cap after about 25 s of 250 ms pauses; slow questions hit the 30 s
// budget first.
constexpr int kReadyAttempts = 100;
constexpr std::chrono::seconds kReadyBudget{30};
constexpr milliseconds kReadyPause = 250ms;
constexpr milliseconds kServiceStopWait = 30s;

// A port of the context: an integer in 1-65535, or the text of one.
int PortOf(const Json& object, const char* name) {
    // A non-object counts as missing and throws below.
    const auto it = object.is_object() ? object.find(name) : object.end();
    long long value = 0;
    if (it != object.end() && it->is_number_integer()) {
        value = it->get<long long>();
    } else if (it != object.end() && it->is_string() && Regex("^[1-9][0-9]{0,4}$").Matches(it->get<std::string>())) {
        value = std::stoll(it->get<std::string>());
    }
    // A missing, zero, negative, fractional or over-range port all end here with the same
    // port-plan error.
    if (value < 1 || value > 65535) throw SetupError("Brak potwierdzonego planu portow nowej instalacji SRV.");
    return static_cast<int>(value);
}

int TlsPort(const KorvaneSchoolContext& context) {
    if (context.tlsPort < 1 || context.tlsPort > 65535) {
        throw SetupError("Brak potwierdzonego planu portow nowej instalacji SRV.");
    }
    return context.tlsPort;
}

// The registration as the database module knows it; ids may arrive as numbers.
KorvaneDbIdentity DbIdentity(const KorvaneSchoolContext& context) {
    const Json& bootstrap = context.bootstrap;
    // school_id and rspo may be numbers and are taken as text; installation_id and the fingerprint
    // are read only as strings.
    return {KorvaneContextId(bootstrap, "school_id"), KorvaneContextId(bootstrap, "rspo"),
            JsonString(bootstrap, "installation_id"), JsonString(bootstrap, "srv_identity_sha256")};
}

platform::ServiceManager& Services(KorvaneEngine& engine) {
    return platform::RequireService(engine.services.serviceManager, "menedzera uslug");
}

platform::ServiceConfig SrvServiceConfig(KorvaneEngine& engine, const fs::path& root) {
    platform::ServiceConfig config;
    config.name = kKorvaneSrvService;
    config.binaryPath = KorvaneSrvServiceCommand(root);
    config.displayName = kKorvaneSrvService;
    config.startType = platform::ServiceStartType::Automatic;
    config.dependencies = {kKorvaneDbService, kKorvaneWgService};
    // A server that crashed comes back by itself, as the tunnel does.
    config.failureRestartMs = kKorvaneServiceRestartMs;
    // A server installed into a sandbox root finds its certificate and keys there.
    if (!engine.folders.systemRoot.empty()) {
        config.environment.emplace_back("KORVANE_SYSTEM_ROOT", engine.folders.systemRoot.string());
    }
    return config;
}

// The firewall rules of the school server, in the order they are checked.
std::vector<platform::FirewallRule> SchoolRules(const fs::path& root, const KorvaneSchoolContext& context) {
    const Json& bootstrap = context.bootstrap;
    const std::string srv = KorvaneSrvExecutable(root).string();
    const std::string tls = (root / "KorvaneSRV" / "KorvaneTls.exe").string();
    const std::string tunnelPeer = JsonString(bootstrap, "vps_tunnel_ip");
    // A missing wireguard object gives an empty address, which fails the check below.
    const std::string tunnelAddress = JsonString(KorvaneContextObject(bootstrap, "wireguard"), "address");
    if (tunnelPeer.empty() || tunnelAddress.empty()) {
        throw SetupError("Brak potwierdzonego bootstrapu i rejestracji SRV na VPS.");
    }
    // Each rule's display name defaults to its name, and each rule has exactly one local port and
    // the given remote addresses.
    auto rule = [](std::string name, std::string program, std::string protocol, int port,
                   std::vector<std::string> remote) {
        platform::FirewallRule r;
        r.displayName = name;
        r.name = std::move(name);
        r.program = std::move(program);
        r.protocol = std::move(protocol);
        r.localPorts = {port};
        r.remoteAddresses = std::move(remote);
        return r;
    };
    std::vector<platform::FirewallRule> rules;
    // Only the gateway rule is tied to the tunnel interface and tunnel address, and it admits only
    // the platform's tunnel peer. The other three rules admit the local subnet.
    rules.push_back(rule("KorvaneSETUP-SRV-gateway", srv, "TCP", PortOf(bootstrap, "srv_port"), {tunnelPeer}));
    rules.back().interfaceAlias = kKorvaneWgTunnel;
    rules.back().localAddress = tunnelAddress;
    // The TLS rule covers the separate TLS program, and its port is the context's confirmed TLS
    // port rather than a bootstrap field.
    rules.push_back(rule("KorvaneSETUP-SRV-TLS", tls, "TCP", TlsPort(context), {"LocalSubnet"}));
    rules.push_back(rule("KorvaneSETUP-SRV-live", srv, "TCP", PortOf(bootstrap, "live_port"), {"LocalSubnet"}));
    rules.push_back(
        rule("KorvaneSETUP-discovery", srv, "UDP", PortOf(bootstrap, "discovery_port"), {"LocalSubnet"}));
    rules.back().displayName = "KorvaneSETUP discovery";
    return rules;
}

struct HealthAnswer {
    int status = 0;
    Json body;  // null when the body was no JSON object
};

HealthAnswer AskHealth(KorvaneEngine& engine, int port, milliseconds timeout) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
    const auto started = engine.clock.Ticks();
    HttpResponse response = engine.network.transport.Send(request, timeout);
    HealthAnswer answer;
    answer.status = response.head.status;
    // A non-200 status returns before any read, with a null body.
    if (answer.status != 200) return answer;
    // The body read gets what is left of the timeout, never less than 0 ms.
    const auto left = std::chrono::duration_cast<milliseconds>(timeout - (engine.clock.Ticks() - started));
    const auto body = ReadKorvaneBody(*response.body, kMaxHealthCharacters * 3, std::max(left, 0ms), engine.clock);
    // A body that is too long, unreadable or not a JSON object leaves body null.
    if (body && Utf16Length(*body) <= kMaxHealthCharacters) {
        if (auto parsed = TryParseJson(*body); parsed && parsed->is_object()) answer.body = std::move(*parsed);
    }
    return answer;
}

bool Ready(const HealthAnswer& answer) {
    // All four conditions must hold; unlike AssertLocalServer, the service name is not checked.
    return answer.status == 200 && JsonIsTrue(answer.body, "ok") &&
           JsonString(answer.body, "server_status") == "ready" && JsonString(answer.body, "database_status") == "ok";
}

// The single action of an older installer's start-up task must run this
// root's server program; anything else belongs to someone else.
bool OwnTask(const platform::ScheduledTask& task, const fs::path& root) {
    if (task.actions.size() != 1) return false;
    std::string program = task.actions.front().program;
    // Only one pair of surrounding quotes is removed. The quoted and unquoted path both match; a
    // path with arguments or in a different letter case does not.
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') {
        program = program.substr(1, program.size() - 2);
    }
    return program == KorvaneSrvExecutable(root).string();
}

void AssertLocalServer(KorvaneEngine& engine, int port) {
    HealthAnswer answer;
    try {
        answer = AskHealth(engine, port, 5s);
    } catch (const SetupError&) {
        // A server that does not answer at all fails the same check as one
        // that answers with an error.
        answer.status = 0;
    }
    // Status, then server readiness, then the database are checked, each with its own message, so
    // the log tells which layer failed.
    if (answer.status != 200) throw SetupError("KorvaneSRV nie odpowiada na kontrole gotowosci.");
    if (!JsonIsTrue(answer.body, "ok") || JsonString(answer.body, "service") != "KorvaneSRV" ||
        JsonString(answer.body, "server_status") != "ready") {
        throw SetupError("KorvaneSRV nie potwierdzil gotowosci.");
    }
    if (JsonString(answer.body, "database_status") != "ok") {
        throw SetupError("Szkolna baza nie potwierdzila polaczenia przez SRV.");
    }
}

void AssertTunnel(KorvaneEngine& engine, const KorvaneSchoolContext& context, const KorvaneSchoolStartSeams& seams) {
    const Json& bootstrap = context.bootstrap;
    const std::string expected = JsonString(KorvaneContextObject(bootstrap, "wireguard"), "address");
    KorvaneWgRouteOptions options;
    options.expectedAddress = expected;
    options.stage = "acceptance-tunnel";
    options.waitSeconds = seams.tunnelWaitSeconds;
    options.localAddress = seams.tunnelAddress;
    const KorvaneWgRoute route = GetSetupRoute(engine, options);
    // Only the route's local address is compared with the bootstrap's tunnel address.
    if (route.local != expected) throw SetupError("Polaczenie nie przeszlo przez lokalny tunel KorvaneSchool.");
}

void AssertLanIdentity(KorvaneEngine& engine, const KorvaneSchoolContext& context,
                       const KorvaneSchoolStartSeams& seams) {
    const Json& bootstrap = context.bootstrap;
    const KorvaneSchoolIdentity identity =
        WaitSetupSchoolIdentity(engine, JsonString(bootstrap, "lan_endpoint"),
                                context.identity.fingerprint,
                                std::chrono::seconds(seams.identityWaitSeconds));
    const std::string expected = KorvaneContextId(bootstrap, "server_id");
    // An empty expected id is refused, so an identity without an id cannot match it.
    if (expected.empty() || KorvaneContextId(identity.identity, "server_id") != expected) {
        throw SetupError("Adres LAN nie odpowiada tozsamosci szkolnego serwera.");
    }
}

void AssertReverseConnection(KorvaneEngine& engine, const KorvaneSchoolContext& context) {
    const Json& bootstrap = context.bootstrap;
    constexpr const char* kNotConfirmed = "VPS nie potwierdzil polaczenia powrotnego do szkolnego SRV.";
    auto confirm = [&](const Json& request) {
        Json reply;
        try {
            reply = RequireKorvaneApiReply(InvokeKorvaneInstallationApi(engine.network, request));
        } catch (const SetupError& error) {
            // A refusal the platform explains is its verdict on the way back;
            // a lost reply stays what it was.
            if (!error.Data().contains("api_code")) throw;
            // The platform's api_code is kept on the new error under the shared message.
            throw SetupError(kNotConfirmed).With("api_code", error.Data()["api_code"]);
        }
        if (!JsonIsTrue(reply, "ok")) throw SetupError(kNotConfirmed);
    };
    // A completed installation proves the way back with activate, using the server id and gateway
    // key. A new one first resumes with the saved record and then sends complete with the
    // bootstrap token.
    if (context.completed) {
        const std::string serverId = KorvaneContextId(bootstrap, "server_id");
        // One to eighteen digits without a leading zero always fit in long long, because
        // 999999999999999999 is below 2^63, so stoll cannot overflow here.
        if (!Regex("^[1-9][0-9]{0,17}$").Matches(serverId)) {
            throw SetupError("Brak potwierdzonego bootstrapu i rejestracji SRV na VPS.");
        }
        WipedJson activate(Json{{"action", "activate"}, {"server_id", std::stoll(serverId)}});
        const auto key = bootstrap.find("gateway_key");
        // A missing or non-string gateway_key is sent as an empty secret.
        SetJsonSecret(activate.value, "key",
                      key != bootstrap.end() && key->is_string() ? std::string_view(key->get_ref<const std::string&>())
                                                                : std::string_view());
        confirm(activate.value);
        return;
    }
    const WipedJson record = KorvaneContextToJson(context);
    WipedJson complete(Json{{"action", "complete"}, {"installation_id", context.identity.installationId}});
    SetJsonSecret(complete.value, "bootstrap_token", context.token.View());
    // The resume reply must pass RequireKorvaneApiReply, but its content is discarded before
    // complete is sent.
    RequireKorvaneApiReply(InvokeKorvaneInstallationApi(engine.network, NewSetupResume(engine, record.value).value));
    confirm(complete.value);
}

void StartAndWait(KorvaneEngine& engine, int port) {
    // Used for the first start and for the restart after an ini change.
    Services(engine).Start(kKorvaneSrvService);
    WaitSetupLocalReady(engine, port);
}

}  // namespace

fs::path KorvaneSrvExecutable(const fs::path& root) { return root / "KorvaneSRV" / "KorvaneSRV.exe"; }

std::string KorvaneSrvServiceCommand(const fs::path& root) {
    // The executable path is quoted and -service appended; the ownership checks compare a
    // service's binaryPath with exactly this string.
    return "\"" + KorvaneSrvExecutable(root).string() + "\" -service";
}

Json KorvaneAcceptanceResult() {
    // The result is fixed and is returned only after every acceptance step has run.
    return Json{{"server", "PASS"},
                {"database", "PASS"},
                {"vps", "PASS"},
                {"lan", "LOCAL_ONLY"},
                {"lan_detail",
                 "Adres HTTPS szkoly dziala na tym komputerze. Dostep z innego stanowiska wymaga proby w sieci "
                 "szkoly."}};
}

void AssertSetupServiceOwnership(KorvaneEngine& engine, const fs::path& root, const KorvaneSchoolContext* context) {
    platform::ServiceManager& services = Services(engine);
    const bool haveContext = context != nullptr;
    // An existing KorvaneSRV service is refused unless a context is given and its command is
    // exactly this root's. Without a context, any existing service counts as foreign.
    if (const auto srv = services.Query(kKorvaneSrvService);
        srv && (!haveContext || srv->binaryPath != KorvaneSrvServiceCommand(root))) {
        throw SetupError("Istniejaca usluga KorvaneSRV nie nalezy do tej instalacji. Nie zmieniono jej.");
    }
    const fs::path databaseRoot = root / kKorvaneDbService;
    const auto database = services.Query(kKorvaneDbService);
    std::error_code ec;
    // With neither a database service nor anything at the database folder there is nothing to
    // prove, so a fresh installation passes. symlink_status also counts a dangling link as
    // present.
    if (!database && !fs::exists(fs::symlink_status(databaseRoot, ec))) return;
    constexpr const char* kNotProven = "Brak potwierdzenia wlasnosci KorvaneDB. Nie zmieniono istniejacej bazy.";
    // Any KorvaneDB trace found without a context cannot be proven to be this installation's.
    if (!haveContext) throw SetupError(kNotProven);
    std::optional<Json> receipt;
    try {
        receipt = db::ReadDbReceipt(databaseRoot);
    } catch (const SetupError&) {
        throw SetupError(kNotProven);
    }
    if (!receipt) {
        // This installation's database creation killed before its receipt
        // leaves a folder with nothing in it but the receipt's unfinished
        // copy; the database plan takes over such a folder and nothing else.
        if (database) throw SetupError(kNotProven);
        try {
            // The plan is asked with no service and no receipt; any refusal becomes the ownership
            // error.
            GetKorvaneDbPlan(DbIdentity(*context), databaseRoot, std::nullopt, std::nullopt, [] { return 0; });
        } catch (const SetupError&) {
            throw SetupError(kNotProven);
        }
        return;
    }
    // The plan refuses a service or receipt of another school or installation.
    GetKorvaneDbPlan(DbIdentity(*context), databaseRoot, database, receipt);
}

void PrepareSetupSchoolNetwork(KorvaneEngine& engine, const fs::path& root, const KorvaneSchoolContext& context) {
    const std::vector<platform::FirewallRule> rules = SchoolRules(root, context);
    for (const auto& rule : rules) {
        // Each rule has one local port. UDP rules test UDP binding and the rest TCP, and the first
        // port that cannot be bound stops before any firewall change.
        const int port = rule.localPorts.front();
        const auto failure =
            rule.protocol == "UDP" ? platform::UdpPortBindFailure(port) : platform::TcpPortBindFailure(port);
        if (failure) throw SetupError(*failure);
    }
    platform::FirewallRules& firewall = platform::RequireService(engine.services.firewall, "zapory");
    // Every rule is checked before any is replaced: a foreign one stops the
    // preparation with the machine's rules as they were.
    for (const auto& rule : rules) {
        const auto existing = firewall.Find(rule.name);
        // A rule with the same name but a different program (compared ignoring ASCII case) is
        // foreign; the error carries the rule's name.
        if (existing && !EqualsIgnoreAsciiCase(existing->program, rule.program)) {
            throw SetupError(rule.protocol == "UDP" ? "Regula wykrywania nalezy do innej instalacji."
                                                    : "Istniejaca regula firewalla nalezy do innej instalacji.")
                .With("firewall_rule", rule.name);
        }
    }
    for (const auto& rule : rules) {
        // Remove followed by Create replaces our own rule, or adds a missing one, with the current
        // definition, so a changed port or address takes effect.
        firewall.Remove(rule.name);
        firewall.Create(rule);
    }
}

// Our service start returns before the server listens (the Windows one
// waits for the service to report itself running), and the server then
// connects to its database: the questions go on for half a minute on the
// engine's clock (never more than kReadyAttempts of them), so a loaded
// machine's start fits and a quick one is not kept waiting. Only the last
// question's error is passed on.
void WaitSetupLocalReady(KorvaneEngine& engine, int port) {
    // The deadline is fixed once, before the first question, on the engine's clock.
    const auto until = engine.clock.Ticks() + kReadyBudget;
    for (int attempt = 1;; ++attempt) {
        // last is checked after each question, so a question that ends past the deadline counts as
        // the last one.
        const auto last = [&] { return attempt >= kReadyAttempts || engine.clock.Ticks() >= until; };
        try {
            // An answer that is not ready just moves on to the next attempt; a thrown error is
            // passed on only from the last attempt.
            if (Ready(AskHealth(engine, port, 2s))) return;
        } catch (const SetupError&) {
            if (last()) throw;
        }
        if (last()) break;
        engine.clock.Pause(kReadyPause);
    }
    // When the last attempt got an answer that was not ready, this error is thrown instead.
    throw SetupError("SRV nie osiagnal gotowosci bazy szkolnej.");
}

Json TestSetupSchoolCore(KorvaneEngine& engine, const KorvaneSchoolContext& context,
                         const KorvaneSchoolStartSeams& seams) {
    const Json& bootstrap = context.bootstrap;
    // The gateway key is registered with the log as a secret before the steps, one of which sends
    // it.
    if (const std::string key = JsonString(bootstrap, "gateway_key"); !key.empty()) {
        AddKorvaneSetupSecret(engine.log, key);
    }
    const int port = PortOf(bootstrap, "srv_port");
    InvokeKorvaneSetupStep(engine.log, "acceptance-local-srv", [&] { AssertLocalServer(engine, port); });
    InvokeKorvaneSetupStep(engine.log, "acceptance-tunnel", [&] { AssertTunnel(engine, context, seams); });
    InvokeKorvaneSetupStep(engine.log, "acceptance-lan-https", [&] { AssertLanIdentity(engine, context, seams); });
    InvokeKorvaneSetupStep(engine.log, "acceptance-vps", [&] { AssertReverseConnection(engine, context); });
    return KorvaneAcceptanceResult();
}

Json StartSetupSchool(KorvaneEngine& engine, const fs::path& root, KorvaneSchoolContext& context,
                      const KorvaneSchoolStartSeams& seams) {
    const Json& bootstrap = context.bootstrap;
    // Both ports are checked first, so a bad port plan stops before the ini, task or service is
    // touched.
    const int port = PortOf(bootstrap, "srv_port");
    const int tlsPort = TlsPort(context);
    // A seam may replace the schema check. Otherwise the installed server and database are checked
    // against this registration.
    if (seams.assertSchema) {
        seams.assertSchema(engine, root, context);
    } else {
        AssertKorvaneInstalledSrvCompatibility(engine, DbIdentity(context),
                                               root / kKorvaneDbService, KorvaneSrvExecutable(root));
    }

    const fs::path ini = root / "KorvaneSRV" / "KorvaneSRV.ini";
    const auto text = platform::ReadFileLimited(ini, 1024 * 1024);
    if (!text) throw SetupError("Brak konfiguracji KorvaneSRV.ini. Nie uruchomiono SRV.");
    // A [tls] header on its own line, in any case, leaves the file alone. Otherwise a section with
    // the 40-hex thumbprint and the TLS port is appended, after a newline if the text has no final
    // one.
    if (!Regex("^[ \\t]*\\[tls\\][ \\t]*\\r?$", Regex::IgnoreCase | Regex::Multiline).Matches(*text)) {
        const std::string& thumbprint = context.identity.thumbprint;
        if (!Regex("^[0-9A-Fa-f]{40}$").Matches(thumbprint)) throw SetupError("Brak prywatnej tozsamosci SRV.");
        std::string updated = *text;
        if (!updated.empty() && updated.back() != '\n') updated += '\n';
        updated += "[tls]\nthumbprint=" + thumbprint + "\nport=" + std::to_string(tlsPort) + "\n";
        platform::WriteFileAtomic(ini, updated, ".new");
    }

    platform::ServiceManager& services = Services(engine);
    platform::ScheduledTasks& tasks = platform::RequireService(engine.services.tasks, "harmonogramu zadan");
    // A foreign task and a foreign service are both refused before the task is removed or the
    // service changed.
    if (const auto task = tasks.Find(kKorvaneSrvTask); task && !OwnTask(*task, root)) {
        throw SetupError("Istniejace zadanie uruchamiania SRV nalezy do innej instalacji.");
    }
    const auto existing = services.Query(kKorvaneSrvService);
    if (existing && existing->binaryPath != KorvaneSrvServiceCommand(root)) {
        throw SetupError("Istniejaca usluga KorvaneSRV nalezy do innej instalacji.");
    }
    // The older start-up task is removed so that only the service starts the server; Remove is
    // called even when no task exists.
    tasks.Remove(kKorvaneSrvTask);
    // An existing service of this root is reused with its settings; only its start type is set
    // back to automatic.
    if (!existing) services.Create(SrvServiceConfig(engine, root));
    services.SetStartType(kKorvaneSrvService, platform::ServiceStartType::Automatic);
    StartAndWait(engine, port);

    InvokeKorvaneSetupStep(engine.log, "school-lan-address", [&] {
        // A true result means KorvaneSRV.ini changed, so the server is stopped, waiting up to 30
        // s, and started again to read it.
        if (RepairSetupSchoolLan(engine, root, context, seams.lan)) {
            services.Stop(kKorvaneSrvService, kServiceStopWait);
            StartAndWait(engine, port);
        }
    });
    return InvokeKorvaneSetupStep(engine.log, "acceptance-srv-database-lan-vps",
                                  [&] { return TestSetupSchoolCore(engine, context, seams); });
}

}  // namespace korvane
