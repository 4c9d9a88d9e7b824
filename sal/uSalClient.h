#pragma once
// The station side of the school server's device protocol: a signed
// announce, a short-lived device token from a signed challenge, commands.
// Commands that must not be lost are written, protected, to an outbox first
// and removed only once the school server accepted them; the outbox is
// flushed before each poll.
#include "common/Errors.h"
#include "common/Json.h"
#include "common/SecretText.h"
#include "net/uSrvClientTls.h"
#include "platform/Clock.h"
#include "sal/uSalIdentity.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::sal {

inline constexpr std::string_view kSalHttpsRequired = "Uruchom SETUP, aby zapisać szkolny adres HTTPS dla SAL.";
inline constexpr std::string_view kSalNoServerId =
    "Brak wskazania szkoły w konfiguracji SAL. Dokończ konfigurację przez SETUP.";
inline constexpr std::string_view kSalAnswerTooLarge = "Odpowiedź SAL jest zbyt duża.";
inline constexpr std::string_view kSalAnswerInvalid = "Nieprawidłowa odpowiedź serwera SAL.";
inline constexpr std::string_view kSalNotConfirmed = "Nie potwierdzono operacji w szkole.";
inline constexpr std::string_view kSalOtherServer = "Zgłoszenie SAL potwierdził inny serwer szkoły.";
inline constexpr std::string_view kSalNoRoomState = "Serwer nie zwrócił stanu przypisania komputera SAL.";
inline constexpr std::string_view kSalAwaitingRoom =
    "Komputer zgłoszony do szkoły. Oczekuje na przypisanie w ADM → Sale i pomieszczenia → Komputery SAL.";
inline constexpr std::string_view kSalBadRequestId = "Nieprawidłowy identyfikator zapisu SAL.";
inline constexpr std::size_t kSalAnswerLimit = 4194304;  // characters

// A non-200 answer of the school server.
class ESalResponse : public SetupErrorKind<ESalResponse> {
public:
    ESalResponse(const std::string& message, long status) : SetupErrorKind(message), Status(status) {}
    const char* Kind() const noexcept override { return "ESalResponse"; }
    long Status = 0;
};

// The station is known to the school but has no room yet.
class ESalAwaitingRoom : public SetupErrorKind<ESalAwaitingRoom> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESalAwaitingRoom"; }
};

// True for the actions that go through the outbox (letter case ignored).
bool IsDurableSalAction(std::string_view action);
// A random GUID in 36 lower-case characters with hyphens.
std::string NewRequestId();

struct TSalClientOptions {
    platform::Clock* clock = nullptr;  // empty: the system clock
    // Where the client's log lines go; empty: "sal-client.log" in its folder.
    std::function<void(const std::string& line)> log;
    // The computer's name when the station has none; empty: the platform's.
    std::function<std::string()> computerName;
    // Started when a direct school server went away; empty: the pinned client's own.
    std::function<void(std::int64_t serverId)> startProbe;
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds responseTimeout{5000};
};

class TSalClient {
public:
    // ini: the program's profile ("[srv]" url, server_id, tls_public_key,
    // tls_fingerprint); folder: the client's working folder (holds "outbox").
    TSalClient(const std::filesystem::path& ini, const std::filesystem::path& folder, bool machineIdentity,
               bool requireProvisioned, TSalClientOptions options = {});

    Json Command(Json command);
    Json LibraryCommand(const Json& request);
    Json Poll(const Json& cursor);
    Json PollStation(const Json& cursor, const Json& iconETag);
    void FlushPending();
    std::size_t Pending() const;
    Json Registration() const;

    const std::string& DeviceId() const { return FIdentity->Id(); }
    const std::string& IconIdentity() const { return FIconIdentity; }

private:
    Json Send(const std::string& path, const Json& request, bool authenticated);
    void Announce();
    void EnsureSession();
    std::filesystem::path OutboxFile(const std::string& requestId) const;
    void WriteOutbox(const std::string& requestId, const Json& command);
    void MoveAside(const std::filesystem::path& file, const std::string& why);
    void Log(const std::string& line);
    std::uint64_t NowMs();

    std::unique_ptr<net::TSchoolHttpClient> FTls;
    std::unique_ptr<TSalIdentity> FIdentity;
    std::recursive_mutex FLock;
    std::string FBaseUrl;
    SecretText FToken;  // the device token of the current session
    std::filesystem::path FFolder;
    std::string FIconIdentity;
    std::filesystem::path FStationFolder;
    std::uint64_t FTokenUntil = 0;
    std::int64_t FServerId = 0;
    bool FAnnounced = false;
    std::string FAnnouncedName;
    std::int32_t FAnnouncedRoom = -1;
    std::uint64_t FAnnouncedAt = 0;
    TSalClientOptions FOptions;
};

}  // namespace korvane::sal
