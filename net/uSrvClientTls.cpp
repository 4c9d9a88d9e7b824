/*
 * Sends the school client's HTTP requests to its school server, checks that server's certificate,
 * and turns failures into user messages and availability probes. The TSchoolHttpClient constructor
 * reads the key and server id from the ini file and chooses plain, relay or pinned mode. Transfer
 * builds one exchange, adding a certificate check in pinned mode, and Send or Request maps the
 * exchange's end to a response or an exception. Request notes successes and connection failures in
 * a process-wide TAvailabilityTable, which decides when StartAvailabilityProbe sends a short relay
 * request on a thread that TProbeThreads joins at exit. FCertificateRejected links the handshake
 * callback to RaiseConnectionFailure and is reset at the start of each call.
 */
#include "net/uSrvClientTls.h"

#include "common/Json.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uHttpExchange.h"
#include "net/uProfileIni.h"
#include "net/uSetupHttpErrors.h"
#include "net/uSetupHttpPin.h"
#include "net/uSetupHttpUrl.h"
#include "platform/ComputerName.h"
#include "platform/Clock.h"

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::net {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// The three possible opening lines of the unavailability message; SchoolUnavailableMessage picks
// one of them.
constexpr std::string_view kNotReadyLine = "Połączenie ze szkołą nie jest gotowe do pracy.";
constexpr std::string_view kServiceStoppedLine = "Usługa KorvaneSRV na tym komputerze jest zatrzymana.";
constexpr std::string_view kUnreachableLine =
    "Nie można połączyć się z serwerem szkoły. Nie potwierdzono, czy usługa jest uruchomiona.";
constexpr std::string_view kChecklist[] = {
    "Poproś sekretariat lub administratora szkoły o sprawdzenie komputera-serwera:",
    "1. Komputer musi być włączony i połączony z siecią.",
    "2. Otwórz Usługi systemu Windows i znajdź KorvaneSRV. Oczekiwany stan: Działa; typ uruchamiania: Automatyczny.",
    "3. Jeśli trwa lub została przerwana aktualizacja, dokończ ją w SETUP. W pozostałych przypadkach administrator "
    "może uruchomić zatrzymaną usługę.",
    "4. Jeśli usługa działa, sprawdź KorvaneDB oraz połączenie sieciowe/tunel WireGuard.",
    "Po przywróceniu połączenia ponów odczyt. Przy zapisie sprawdź jego wynik przed ponowieniem.",
};

// Probe timeouts: 2 s to connect, and 5 s in total once the 3 s answer time is added.
constexpr std::chrono::milliseconds kProbeConnect{2000};
constexpr std::chrono::milliseconds kProbeAnswer{3000};

// Strips one pair of brackets: "[::1]" becomes "::1"; "[]" stays as it is because its size is not
// above 2.
std::string HostWithoutBrackets(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Decimal digits of a signed 64-bit value; nothing otherwise.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
    // Text of more than 20 characters cannot be an int64 and is refused before parsing.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::string digits(text);
    char* end = nullptr;
    errno = 0;
    // strtoll sets errno to ERANGE on overflow, and end stops at the first character it cannot
    // use; either case refuses the text, so "12a" gives nothing.
    long long value = std::strtoll(digits.c_str(), &end, 10);
    if (errno != 0 || end != digits.c_str() + digits.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::uint64_t MonotonicMs() {
    return static_cast<std::uint64_t>(platform::TickMilliseconds(platform::SystemClock()));
}

// The relay address of the central platform for this server id.
bool IsRelayAddress(const HttpUrl& url, std::int64_t serverId) {
    // Only the exact relay address counts: for server id 7 that is https on the central host, port
    // 443, path "/native/7" and no query; a trailing slash or any other port does not match.
    return serverId > 0 && url.scheme == "https" && EqualsIgnoreAsciiCase(url.host, CentralPlatformHost()) &&
           url.port == 443 && url.path == "/native/" + std::to_string(serverId) && !url.query;
}

// The first of "code" and "error" that is a non-empty text.
std::string UnavailabilityCode(std::string_view body) {
    // Text that is not a JSON object gives an empty code.
    auto parsed = TryParseJson(body);
    if (!parsed || !parsed->is_object()) return {};
    std::string code = JsonString(*parsed, "code");
    return code.empty() ? JsonString(*parsed, "error") : code;
}

class CallTracker {
public:
    // Reports the request to the callback on construction and nullptr on destruction, so the
    // callback sees the request for exactly the length of the call.
    CallTracker(const TrackCallback& track, std::shared_ptr<TSchoolRequest> request) : track_(track) {
        if (track_) track_(std::move(request));
    }
    ~CallTracker() {
        if (!track_) return;
        try {
            track_(nullptr);
        } catch (...) {
            // The operation's own result or failure is what the caller needs.
        }
    }
    CallTracker(const CallTracker&) = delete;
    CallTracker& operator=(const CallTracker&) = delete;

private:
    // Held by reference, so the callback passed in must outlive the tracker; PostRead keeps both
    // within one call.
    const TrackCallback& track_;
};

}  // namespace

// ---- local service state ----------------------------------------------------

bool IsLocalSchoolServiceStopped(std::string_view baseUrl, const ServiceStateQuery& query) {
    auto url = SplitHttpUrl(baseUrl);
    // An unparseable URL or a missing query means the state is unknown, which is treated as not
    // stopped.
    if (!url || !query) return false;
    std::string host = HostWithoutBrackets(url->host);
    std::string computer = platform::ComputerName();
    bool local = EqualsIgnoreAsciiCase(host, "localhost") || host == "127.0.0.1" || host == "::1" ||
                 (!computer.empty() && EqualsIgnoreAsciiCase(host, computer));
    if (!local) return false;
    // A query that throws also counts as unknown, which leads to the general unreachable message.
    try {
        return query(kSchoolServiceName) == TServiceState::Stopped;
    } catch (...) {
        return false;
    }
}

std::string SchoolUnavailableMessage(std::string_view baseUrl, bool serverNotReady, const ServiceStateQuery& query) {
    // serverNotReady takes precedence, and the local service state is queried only when it is
    // false.
    std::string message(serverNotReady                                  ? kNotReadyLine
                        : IsLocalSchoolServiceStopped(baseUrl, query) ? kServiceStoppedLine
                                                                        : kUnreachableLine);
    message += kCrLf;  // the empty line after the first
    // The result is the opening line, an empty line, then each checklist line, all joined by CRLF,
    // with no CRLF after the last.
    for (std::string_view line : kChecklist) {
        message += kCrLf;
        message += line;
    }
    return message;
}

// ---- the pin -----------------------------------------------------------------

bool IsPinnedKey(std::string_view key) {
    // 512 to 2048 hex digits, i.e. an RSA modulus of 256 to 1024 bytes, in either letter case.
    static const Regex kPattern("^[a-fA-F0-9]{512,2048}$");
    return kPattern.Matches(key);
}

bool AcceptPinnedCertificate(const TPinnedCertificate& check) {
    // Needs https to the pinned host (case ignored) and port, a key of at least 512 characters
    // equal to the certificate's RSA modulus ignoring case, and validity now; a non-RSA key gives
    // an empty modulus and fails.
    return EqualsIgnoreAsciiCase(check.requestScheme, "https") && !check.pinnedHost.empty() &&
           EqualsIgnoreAsciiCase(check.requestHost, check.pinnedHost) && check.requestPort == check.pinnedPort &&
           check.key.size() >= 512 && EqualsIgnoreAsciiCase(CertificateRsaModulusHex(check.der), check.key) &&
           CertificateValidAt(check.der, check.now);
}

// ---- availability --------------------------------------------------------------

bool TAvailabilityTable::Note(std::int64_t serverId, bool succeeded, std::uint64_t nowMs) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(serverId);
    bool existed = found != entries_.end();
    // Works on a copy and writes it back, so an unknown server id starts as available with
    // LastProbe 0.
    TAvailabilityProbe entry = existed ? found->second : TAvailabilityProbe{};
    // A probe is due on recovery (success after noted unavailability), or on a failure when the
    // server is new, was available, or was last probed kProbeRepeatMs or more ago; failures at 0
    // and 1000 ms probe at 1000 only if that interval is at most 1000 ms.
    bool probe = succeeded ? existed && entry.Unavailable
                           : !existed || !entry.Unavailable || nowMs - entry.LastProbe >= kProbeRepeatMs;
    entry.Unavailable = !succeeded;
    // LastProbe moves only when a probe is due, so repeated failures measure the interval from the
    // last probe, not from the last failure.
    if (probe) entry.LastProbe = nowMs;
    entries_[serverId] = entry;
    return probe;
}

std::optional<TAvailabilityProbe> TAvailabilityTable::Find(std::int64_t serverId) const {
    std::lock_guard guard(lock_);
    auto found = entries_.find(serverId);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

// One table per process, created on first use and used by every client whose options give no
// table.
TAvailabilityTable& AvailabilityTable() {
    static TAvailabilityTable table;
    return table;
}

namespace {

// Probes run beside the request that failed, but never outlive the process:
// one still in flight at exit would use the HTTP and TLS libraries while the
// process tears them down. Each probe is bounded by its own timeouts, so the
// wait at exit is too.
class TProbeThreads {
public:
    // Joins every probe still listed, finished or not, so none is running when this static is
    // destroyed.
    ~TProbeThreads() {
        std::lock_guard guard(lock_);
        for (TProbe& probe : probes_) probe.thread.join();
    }
    void Start(std::function<void()> work) {
        std::lock_guard guard(lock_);
        // Finished probes are joined and dropped at each start, so the list holds only probes
        // still running or finished since the previous start.
        std::erase_if(probes_, [](TProbe& probe) {
            if (!*probe.done) return false;
            probe.thread.join();
            return true;
        });
        // The flag is shared with the thread, which sets it once work returns; Start uses it to
        // tell which threads can be joined without waiting.
        auto done = std::make_shared<std::atomic<bool>>(false);
        probes_.push_back({std::thread([work = std::move(work), done] {
                               work();
                               *done = true;
                           }),
                           done});
    }

private:
    struct TProbe {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::vector<TProbe> probes_;
};

TProbeThreads& ProbeThreads() {
    static TProbeThreads threads;
    return threads;
}

}  // namespace

void StartAvailabilityProbe(std::int64_t serverId) {
    // Read before the probe threads exist, so that what these keep in statics
    // outlives every probe.
    HttpExchange exchange;
    NetConfig config;
    try {
        // For server id 7 this is https on the central host with path
        // "/native/7/api/v1/installer/identity".
        exchange.url = "https://" + std::string(CentralPlatformHost()) + "/native/" + std::to_string(serverId) +
                       "/api/v1/installer/identity";
        config = LoadNetConfig();
    } catch (...) {
        return;  // a probe that cannot be made means nothing to this process either
    }
    exchange.connectTimeout = kProbeConnect;
    // A total timeout of 5000 ms bounds each probe thread, and with it the join at exit.
    exchange.totalTimeout = kProbeConnect + kProbeAnswer;
    // The exchange and the configuration are moved into the closure, so the thread owns its own
    // copies.
    ProbeThreads().Start([exchange = std::move(exchange), config = std::move(config)] {
        try {
            FetchHttp(exchange, config);
        } catch (...) {
            // The probe's answer and failures mean nothing to this process.
        }
    });
}

// ---- the client ------------------------------------------------------------------

struct TSchoolHttpClient::TTransport {
    HttpFetched fetched;
};

TSchoolHttpClient::TSchoolHttpClient(std::string baseUrl, const std::filesystem::path& iniPath,
                                     TSchoolClientOptions options)
    : FBaseUrl(std::move(baseUrl)), FOptions(std::move(options)) {
    auto url = SplitHttpUrl(FBaseUrl);
    // A base URL that does not split is still classified by its prefix, so an unsplittable
    // "https:" address goes on to the throw below.
    bool https = url ? url->scheme == "https" : StartsWithIgnoreAsciiCase(FBaseUrl, "https:");
    if (!https) return;  // plain: no pin, no certificate check

    // A missing key or server id reads as empty or 0, with which neither relay mode nor a pin is
    // possible.
    FKey = ReadIniValue(iniPath, "srv", "tls_public_key").value_or("");
    FServerId = ParseInt64(ReadIniValue(iniPath, "srv", "server_id").value_or("")).value_or(0);
    // Relay mode installs no certificateCheck in Transfer, so only the stack's own verification
    // applies.
    if (url && IsRelayAddress(*url, FServerId)) {
        FMode = TMode::Relay;
        return;
    }
    // A pin is bound to a host and port: a base URL without them cannot carry one.
    if (!url || !IsPinnedKey(FKey)) throw SetupError(std::string(kSchoolIdentityMissing));
    FHost = url->host;
    FPort = url->port;
    FMode = TMode::Pinned;
}

TSchoolHttpClient::TTransport TSchoolHttpClient::Transfer(const std::string& method, const std::string& url,
                                                          std::string_view body, const THttpHeaders& headers,
                                                          const std::shared_ptr<TSchoolRequest>& tracked) {
    auto parsed = SplitHttpUrl(url);
    HttpExchange exchange;
    // The URL as checked goes to the stack, so the pin sees the host it talks to.
    exchange.url = parsed ? parsed->Rebuilt() : url;
    exchange.method = method;
    exchange.body = body;
    for (const auto& [name, value] : headers) exchange.headers.push_back(name + ": " + value);
    exchange.connectTimeout = FOptions.connectTimeout;
    // The total timeout is the connect time plus the response time.
    exchange.totalTimeout = FOptions.connectTimeout + FOptions.responseTimeout;
    // Cancellation is polled through the tracked request, which only PostRead supplies.
    if (tracked) exchange.cancelled = [tracked] { return tracked->Cancelled(); };
    if (FMode == TMode::Pinned) {
        TPinnedCertificate check;
        check.requestScheme = parsed ? parsed->scheme : "";
        check.requestHost = parsed ? parsed->host : "";
        check.requestPort = parsed ? parsed->port : 0;
        check.pinnedHost = FHost;
        check.pinnedPort = FPort;
        check.key = FKey;
        // Called only when the handshake presents a certificate; a certificate
        // the configured authorities vouch for, for this very host, needs no pin.
        exchange.certificateCheck = [this, check](const std::vector<std::uint8_t>& der, bool chainVerified) mutable {
            check.der = der;
            check.now = platform::UnixTime(platform::SystemClock());
            bool accepted = (chainVerified && CertificateNamesHost(der, check.requestHost) &&
                             EqualsIgnoreAsciiCase(check.requestHost, check.pinnedHost) &&
                             check.requestPort == check.pinnedPort) ||
                            AcceptPinnedCertificate(check);
            // Records the verdict, so that RaiseConnectionFailure can report a later transport
            // failure as a certificate refusal.
            FCertificateRejected = !accepted;
            return accepted;
        };
    }
    HttpBodyLimit limit;
    limit.characters = FOptions.answerLimit;
    // The byte limit is three times the character limit: an answerLimit of 1000 allows 3000 bytes.
    limit.bytes = 3 * static_cast<std::uint64_t>(FOptions.answerLimit);
    return {FetchHttp(exchange, LoadNetConfig(), limit)};
}

TSchoolResponse TSchoolHttpClient::Send(const std::string& method, const std::string& url, std::string_view body,
                                        const THttpHeaders& headers) {
    // Reset on each call, so a refusal from an earlier request cannot affect this one.
    FCertificateRejected = false;
    TTransport transport = Transfer(method, url, body, headers, nullptr);
    const HttpFetched& fetched = transport.fetched;
    // A body cut off for size still counts as an answer, with tooLarge set; Send neither checks
    // for a 503 nor notes availability.
    bool answered = fetched.outcome.end == HttpExchangeEnd::Complete ||
                    (fetched.outcome.end == HttpExchangeEnd::Stopped && fetched.tooLarge);
    if (!answered) {
        if (fetched.outcome.end == HttpExchangeEnd::CertificateRefused)
            throw ESchoolCertificateFailure(std::string(kSchoolCertificateRefused));
        if (fetched.outcome.end == HttpExchangeEnd::HeaderTooLarge) throw SetupError(std::string(kHeaderTooLarge));
        throw SetupError(TransportFailureMessage(fetched.outcome.curlCode));
    }
    TSchoolResponse response;
    response.status = fetched.head.status;
    response.headers = fetched.head.fields;
    response.body = fetched.body;
    response.tooLarge = fetched.tooLarge;
    return response;
}

TSchoolResponse TSchoolHttpClient::Request(const std::string& method, const std::string& url, std::string_view body,
                                           const THttpHeaders& headers,
                                           const std::shared_ptr<TSchoolRequest>& tracked) {
    FCertificateRejected = false;
    TTransport transport = Transfer(method, url, body, headers, tracked);
    const HttpFetched& fetched = transport.fetched;
    switch (fetched.outcome.end) {
    case HttpExchangeEnd::Complete:
        break;
    case HttpExchangeEnd::Stopped:
        if (fetched.tooLarge) break;  // the caller's own "too large" message
        // RaiseConnectionFailure always throws, so control never falls into the next case.
        RaiseConnectionFailure();
    case HttpExchangeEnd::Cancelled:
        throw ESchoolReadCancelled(std::string(kReadCancelled));
    case HttpExchangeEnd::CertificateRefused:
        throw ESchoolCertificateFailure(std::string(kSchoolCertificateRefused));
    case HttpExchangeEnd::HeaderTooLarge:
        RaiseConnectionFailure();
    case HttpExchangeEnd::Failed:
        // A failure after cancellation is reported as a cancelled read, not as a connection
        // failure.
        if (tracked && tracked->Cancelled()) throw ESchoolReadCancelled(std::string(kReadCancelled));
        // The platform's verification refused a relay or plain https address.
        if (IsCertificateFailure(fetched.outcome.curlCode) && FMode != TMode::Pinned)
            throw ESchoolCertificateFailure(TransportFailureMessage(fetched.outcome.curlCode));
        RaiseConnectionFailure();
    }
    // A cancellation that comes while a complete answer arrived still discards that answer.
    if (tracked && tracked->Cancelled()) throw ESchoolReadCancelled(std::string(kReadCancelled));

    TSchoolResponse response;
    response.status = fetched.head.status;
    response.headers = fetched.head.fields;
    response.body = fetched.body;
    response.tooLarge = fetched.tooLarge;
    // A 503 whose body code is SRV_UNAVAILABLE in any letter case throws the not-ready message;
    // other 503s are returned as responses.
    CheckServerUnavailable(response);
    // Only a 2xx status counts as a success for availability; other statuses note nothing.
    if (response.status >= 200 && response.status <= 299) NoteAvailability(true);
    return response;
}

TSchoolResponse TSchoolHttpClient::Get(const std::string& url, const THttpHeaders& headers) {
    return Request("GET", url, {}, headers, nullptr);
}

TSchoolResponse TSchoolHttpClient::Post(const std::string& url, std::string_view body, const THttpHeaders& headers) {
    return Request("POST", url, body, headers, nullptr);
}

TSchoolResponse TSchoolHttpClient::PostRead(const std::string& url, std::string_view body,
                                            const THttpHeaders& headers, const TrackCallback& track) {
    // The request lives for this call; the tracker reports it before the transfer starts and
    // clears it on return or throw.
    auto request = std::make_shared<TSchoolRequest>();
    CallTracker tracker(track, request);
    return Request("POST", url, body, headers, request);
}

void TSchoolHttpClient::RaiseConnectionFailure() {
    // A certificate refusal recorded during the handshake outranks the connection failure and is
    // not noted as unavailability.
    if (FCertificateRejected) throw ESchoolCertificateFailure(std::string(kSchoolCertificateRefused));
    NoteAvailability(false);
    throw ESchoolConnectionFailure(SchoolUnavailableMessage(FBaseUrl, false, FOptions.serviceQuery));
}

void TSchoolHttpClient::CheckServerUnavailable(const TSchoolResponse& response) const {
    // A truncated body cannot be parsed, so a too-large 503 is returned unchanged.
    if (response.status != 503 || response.tooLarge) return;
    if (EqualsIgnoreAsciiCase(UnavailabilityCode(response.body), "SRV_UNAVAILABLE"))
        throw ESchoolConnectionFailure(SchoolUnavailableMessage(FBaseUrl, true, FOptions.serviceQuery));
}

void TSchoolHttpClient::NoteAvailability(bool succeeded) {
    // Nothing is noted without a positive server id.
    if (FServerId <= 0) return;
    auto url = SplitHttpUrl(FBaseUrl);
    // Relay base URLs use the central host and are skipped, so only direct connections feed the
    // table.
    if (url && EqualsIgnoreAsciiCase(url->host, CentralPlatformHost())) return;  // only direct connections
    // The options may supply the clock, the table and the probe starter; the process-wide ones are
    // used otherwise.
    std::uint64_t now = FOptions.tick ? FOptions.tick() : MonotonicMs();
    TAvailabilityTable& table = FOptions.table != nullptr ? *FOptions.table : AvailabilityTable();
    // Note decides whether a probe is due; when none is due, nothing starts.
    if (!table.Note(FServerId, succeeded, now)) return;
    if (FOptions.startProbe) {
        FOptions.startProbe(FServerId);
    } else {
        StartAvailabilityProbe(FServerId);
    }
}

}  // namespace korvane::net
