#pragma once
// The HTTPS client of the school server. Plain "http" base URLs go as they
// are; the central platform's relay address ("/native/" + server id) gets the
// ordinary verification; any other "https" base URL is pinned to the RSA key
// of the profile, for the base URL's host and port only. Transport failures
// become one of two Polish messages, and direct requests keep the process-wide
// availability table that tells the central platform when a school server
// went away or came back.
#include "common/Errors.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::net {

inline constexpr std::string_view kSchoolIdentityMissing = "Brak zweryfikowanej tożsamości SRV. Uruchom KorvaneSETUP.";
inline constexpr std::string_view kSchoolCertificateRefused =
    "Nie potwierdzono tożsamości serwera szkoły. Administrator powinien sprawdzić certyfikat i konfigurację SETUP. "
    "Nie wyłączaj zabezpieczeń połączenia.";
inline constexpr std::string_view kReadCancelled = "Odczyt anulowany.";
inline constexpr std::string_view kSchoolServiceName = "KorvaneSRV";

// The server's certificate was not accepted.
class ESchoolCertificateFailure : public SetupErrorKind<ESchoolCertificateFailure> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESchoolCertificateFailure"; }
};

// The school server cannot be reached or is not ready.
class ESchoolConnectionFailure : public SetupErrorKind<ESchoolConnectionFailure> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESchoolConnectionFailure"; }
};

// A tracked read was cancelled from another thread.
class ESchoolReadCancelled : public SetupErrorKind<ESchoolReadCancelled> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESchoolReadCancelled"; }
};

// ---- local service state ----------------------------------------------------

enum class TServiceState { Unknown, Stopped, Running };
// Asks the service manager for a service's state. The service manager is not
// part of this unit: until one is passed, the state is Unknown.
using ServiceStateQuery = std::function<TServiceState(std::string_view serviceName)>;

// True when the base URL names this computer ("localhost", "127.0.0.1",
// "::1" or its computer name, letter case ignored) and KorvaneSRV on it is
// stopped. Any failure gives false.
bool IsLocalSchoolServiceStopped(std::string_view baseUrl, const ServiceStateQuery& query = {});

// The unavailability message: the first line by cause (`serverNotReady`: the
// server said so itself), then the checklist for the school, CR LF joined.
std::string SchoolUnavailableMessage(std::string_view baseUrl, bool serverNotReady,
                                     const ServiceStateQuery& query = {});

// ---- the pin -----------------------------------------------------------------

// "^[a-fA-F0-9]{512,2048}$": an RSA modulus of 256 to 1024 bytes.
bool IsPinnedKey(std::string_view key);

struct TPinnedCertificate {
    std::string requestScheme;
    std::string requestHost;
    int requestPort = 0;
    std::string pinnedHost;
    int pinnedPort = 0;
    std::string key;  // the pinned modulus in hexadecimal
    std::vector<std::uint8_t> der;
    std::time_t now = 0;
};

// The pin decision for a certificate the standard verification refused.
bool AcceptPinnedCertificate(const TPinnedCertificate& check);

// ---- availability --------------------------------------------------------------

struct TAvailabilityProbe {
    std::uint64_t LastProbe = 0;  // tick (ms) when the last probe started
    bool Unavailable = false;     // the last noted outcome was a failure
};

inline constexpr std::uint64_t kProbeRepeatMs = 60000;

class TAvailabilityTable {
public:
    // Notes an outcome for a server; true when a probe is to be started now.
    bool Note(std::int64_t serverId, bool succeeded, std::uint64_t nowMs);
    std::optional<TAvailabilityProbe> Find(std::int64_t serverId) const;

private:
    mutable std::mutex lock_;
    std::map<std::int64_t, TAvailabilityProbe> entries_;
};

// The table of the process, shared by every client.
TAvailabilityTable& AvailabilityTable();

// Fire and forget on its own thread: GET https:// + central host + "/native/"
// + id + "/api/v1/installer/identity", 2 s to connect, 3 s to answer; the
// answer and every error are discarded.
void StartAvailabilityProbe(std::int64_t serverId);

// ---- the client ------------------------------------------------------------------

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TSchoolResponse {
    long status = 0;
    THttpHeaders headers;
    std::string body;       // UTF-8 bytes as received
    bool tooLarge = false;  // more than the answer limit arrived: body holds a leading part
};

// A request of PostRead as another thread sees it: it may cancel it.
class TSchoolRequest {
public:
    void Cancel() { cancelled_ = true; }
    bool Cancelled() const { return cancelled_; }

private:
    std::atomic<bool> cancelled_{false};
};
// Called with the request just before it is sent, and with nullptr when the
// operation ends (also on failure).
using TrackCallback = std::function<void(std::shared_ptr<TSchoolRequest>)>;

struct TSchoolClientOptions {
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds responseTimeout{30000};
    std::size_t answerLimit = 65536;  // characters
    ServiceStateQuery serviceQuery;   // empty: Unknown
    std::function<void(std::int64_t serverId)> startProbe;  // empty: StartAvailabilityProbe
    std::function<std::uint64_t()> tick;                      // empty: monotonic milliseconds
    TAvailabilityTable* table = nullptr;                      // empty: AvailabilityTable()
};

class TSchoolHttpClient {
public:
    enum class TMode { Plain, Relay, Pinned };

    // Throws SetupError(kSchoolIdentityMissing) for an https base URL that is
    // not the relay address and has no well-formed pin in the profile.
    TSchoolHttpClient(std::string baseUrl, const std::filesystem::path& iniPath, TSchoolClientOptions options = {});

    // The request operations: ESchoolCertificateFailure, ESchoolConnectionFailure,
    // other errors unchanged; any status comes back to the caller.
    TSchoolResponse Get(const std::string& url, const THttpHeaders& headers = {});
    TSchoolResponse Post(const std::string& url, std::string_view body, const THttpHeaders& headers = {});
    TSchoolResponse PostRead(const std::string& url, std::string_view body, const THttpHeaders& headers,
                             const TrackCallback& track);

    // A request with the pin but without the error mapping: transport
    // failures throw SetupError with the HTTP library's text.
    TSchoolResponse Send(const std::string& method, const std::string& url, std::string_view body,
                         const THttpHeaders& headers = {});

    TMode Mode() const { return FMode; }
    const std::string& BaseUrl() const { return FBaseUrl; }
    std::int64_t ServerId() const { return FServerId; }
    bool CertificateRejected() const { return FCertificateRejected; }
    TSchoolClientOptions& Options() { return FOptions; }

private:
    struct TTransport;
    TTransport Transfer(const std::string& method, const std::string& url, std::string_view body,
                        const THttpHeaders& headers, const std::shared_ptr<TSchoolRequest>& tracked);
    TSchoolResponse Request(const std::string& method, const std::string& url, std::string_view body,
                            const THttpHeaders& headers, const std::shared_ptr<TSchoolRequest>& tracked);
    [[noreturn]] void RaiseConnectionFailure();
    void CheckServerUnavailable(const TSchoolResponse& response) const;
    void NoteAvailability(bool succeeded);

    std::string FKey;
    std::string FHost;
    std::string FBaseUrl;
    int FPort = 0;
    std::int64_t FServerId = 0;
    bool FCertificateRejected = false;
    TMode FMode = TMode::Plain;
    TSchoolClientOptions FOptions;
};

}  // namespace korvane::net
