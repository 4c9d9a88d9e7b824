/*
 * Implements TSalClient: the constructor reads the server id and URL from the profile, checks the
 * URL scheme, and builds the HTTP client and the station identity. Each public request goes
 * through EnsureSession. It announces the station with a signed INSTALL statement over the request
 * digest, then signs a server challenge for a device token whenever the cached token is missing or
 * older than its lifetime. Send attaches that token, and a 401 from it clears the whole session.
 * Durable commands are written protected to the outbox under their request id before sending,
 * deleted after a 200, and replayed by FlushPending. FLock is recursive because Poll holds it
 * while FlushPending and Command take it again.
 */
#include "sal/uSalClient.h"

#include "backend/uSetupProtect.h"
#include "backend/uTextLog.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "net/uProfileIni.h"
#include "net/uSetupHttpUrl.h"
#include "platform/ComputerName.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "sal/uKorvaneCanonicalJson.h"
#include "sal/uSalStationName.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;

// Announce is skipped when the same station name was announced less than 5000 ms earlier, so
// back-to-back commands do not re-announce.
constexpr std::uint64_t kAnnounceRepeatMs = 5000;
// A device token is reused for 240000 ms (4 minutes) after it was obtained; after that
// EnsureSession asks for a fresh challenge.
constexpr std::uint64_t kTokenMs = 240000;
// FlushPending moves outbox files larger than 8 MiB aside without decoding them.
constexpr std::uintmax_t kMaxOutboxFile = 8 * 1024 * 1024;
constexpr std::uintmax_t kLogRotateBytes = 1024 * 1024;
constexpr std::string_view kOutbox = "outbox";
// Outbox entries are named "<request id>.dpapi"; only names longer than the suffix and ending with
// it count as pending or get flushed.
constexpr std::string_view kDurableSuffix = ".dpapi";

// Gives 0 for anything that is not wholly a decimal integer after trimming, including out-of-range
// text. For example "12 " gives 12, while "12a" and "" give 0. A zero server id later makes
// Announce throw kSalNoServerId.
std::int64_t ParseInt64Text(std::string_view text) {
    text = Trim(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

// A 64-bit integer member, `fallback` when absent or not an integer.
std::int64_t IntMember(const Json& object, const char* name, std::int64_t fallback) {
    auto found = object.find(name);
    if (found == object.end()) return fallback;
    // Signed integers are taken directly; unsigned ones only up to INT64_MAX so the cast cannot
    // wrap. Floats, strings, and values such as 2^63 give the fallback.
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= INT64_MAX) {
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    }
    return fallback;
}

bool IsOutboxRequestId(const Json& id) {
    // The id becomes the outbox file name, and the anchors make the whole string match the
    // 8-4-4-4-12 hex form, so no separator or dot can reach the path.
    static const Regex pattern("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$");
    return id.is_string() && pattern.Matches(id.get_ref<const std::string&>());
}

}  // namespace

bool IsDurableSalAction(std::string_view action) {
    static const std::string_view kDurable[] = {"message.received", "message.open",    "message.displayed",
                                                "room.issue.create", "receipt",         "content.receipt",
                                                "attendance.scan"};
    return std::any_of(std::begin(kDurable), std::end(kDurable),
                       [&](std::string_view known) { return EqualsIgnoreAsciiCase(known, action); });
}

// Braced() yields 38 characters with braces; substr(1, 36) drops them, and lower-casing gives an
// id that IsOutboxRequestId accepts.
std::string NewRequestId() { return AsciiLower(NewGuid().Braced().substr(1, 36)); }

TSalClient::TSalClient(const fs::path& ini, const fs::path& folder, bool machineIdentity, bool requireProvisioned,
                       TSalClientOptions options)
    : FFolder(folder), FOptions(std::move(options)) {
    // With a machine identity the station name is read from the shared station folder; otherwise
    // it is read from the client's own folder.
    FStationFolder = machineIdentity ? StationFolder() : folder;

    const std::string serverIdText = net::ReadIniValue(ini, "srv", "server_id").value_or("");
    FServerId = ParseInt64Text(serverIdText);
    FBaseUrl = net::ReadIniValue(ini, "srv", "url").value_or("");
    while (!FBaseUrl.empty() && FBaseUrl.back() == '/') FBaseUrl.pop_back();
    // Uses the raw server_id text and the URL after trailing slashes were removed. The identity
    // changes whenever the id, the TLS fingerprint, or the URL changes.
    FIconIdentity = "SAL:" + serverIdText + ":" + net::ReadIniValue(ini, "srv", "tls_fingerprint").value_or("") +
                    ":" + FBaseUrl;

    // Plain http only to this computer's loopback, where nobody can listen in.
    const auto url = net::SplitHttpUrl(FBaseUrl);
    if (!url || !(url->scheme == "https" || (url->scheme == "http" && url->host == "127.0.0.1"))) {
        throw SetupError(std::string(kSalHttpsRequired));
    }
    net::TSchoolClientOptions http;
    http.connectTimeout = FOptions.connectTimeout;
    http.responseTimeout = FOptions.responseTimeout;
    http.answerLimit = kSalAnswerLimit;
    http.startProbe = FOptions.startProbe;
    FTls = std::make_unique<net::TSchoolHttpClient>(FBaseUrl, ini, http);

    const fs::path station = StationFolder();
    std::error_code ignored;
    // The machine identity (machine store, never provisioned here, so it throws when the station
    // has no id file) is used when provisioning is required, or when the station already has an id
    // file or sal-capabilities.json sits beside the profile. Otherwise a per-user identity in
    // folder is created on demand.
    if (requireProvisioned ||
        (machineIdentity && (fs::exists(station / kDeviceIdFile, ignored) ||
                             fs::exists(ini.parent_path() / "sal-capabilities.json", ignored)))) {
        FIdentity = std::make_unique<TSalIdentity>(station, true, false);
    } else {
        FIdentity = std::make_unique<TSalIdentity>(folder, false, false);
    }
    // The outbox exists from construction on, so FlushPending's throwing directory iterator can
    // open it.
    platform::CreateDirectoriesNoLinks(folder / kOutbox, 0700);
}

std::uint64_t TSalClient::NowMs() {
    // An injected clock replaces the system clock for token expiry and announce repetition.
    platform::Clock& clock = FOptions.clock ? *FOptions.clock : platform::SystemClock();
    return static_cast<std::uint64_t>(platform::TickMilliseconds(clock));
}

// An injected sink replaces the file entirely. Otherwise each line is cut by OneLogLine to 2000,
// timestamped, and ended with CRLF.
void TSalClient::Log(const std::string& line) {
    if (FOptions.log) {
        FOptions.log(line);
        return;
    }
    platform::Clock& clock = FOptions.clock ? *FOptions.clock : platform::SystemClock();
    AppendRotatingLog(FFolder / "sal-client.log", FFolder / "sal-client.previous.log", kLogRotateBytes,
                      LocalTimestamp(clock.Now()) + " " + OneLogLine(line, 2000) + "\r\n");
}

// Returns the parsed body only for status 200. The 401 handling comes first, so even an oversized
// or unparsable 401 body still resets the token and the announce state.
Json TSalClient::Send(const std::string& path, const Json& request, bool authenticated) {
    net::THttpHeaders headers{{"Content-Type", "application/json"}};
    // The headers are plain text for the transport: the token's copy goes
    // back to a secret however the request ends.
    struct TokenCopy {
        net::THttpHeaders& headers;
        // Runs on return and on exception alike, moving each token header value into a SecretText
        // that is then cleared.
        ~TokenCopy() {
            for (auto& [name, value] : headers) {
                if (name == "X-Sal-Token") SecretText(std::move(value)).Clear();
            }
        }
    } tokenCopy{headers};
    if (authenticated && !FToken.Empty()) {
        headers.emplace_back("X-Sal-Device", FIdentity->Id());
        headers.emplace_back("X-Sal-Token", std::string(FToken.View()));
    }
    const net::TSchoolResponse response = FTls->Post(FBaseUrl + path, WriteJson(request), headers);
    // A 401 ends the session whatever its body says (a proxy may answer in HTML).
    if (response.status == 401) {
        FToken.Clear();
        FTokenUntil = 0;
        FAnnounced = false;
    }
    // The limit is counted in UTF-16 code units of the body, the "characters" of kSalAnswerLimit.
    if (response.tooLarge || Utf16Length(response.body) > kSalAnswerLimit) {
        throw SetupError(std::string(kSalAnswerTooLarge));
    }
    const auto answer = TryParseJson(response.body);
    // A non-JSON 401 becomes ESalResponse(401) so the callers' single retry still sees it. A
    // non-JSON body with any other status, even 500, is a plain SetupError that no retry path
    // catches.
    if (!answer || !answer->is_object()) {
        if (response.status == 401) throw ESalResponse(std::string(kSalAnswerInvalid), 401);
        throw SetupError(std::string(kSalAnswerInvalid));
    }
    if (response.status != 200) {
        const std::string message = JsonString(*answer, "message");
        // A non-200 JSON answer carries the server's "message", or kSalNotConfirmed when that is
        // empty or absent.
        throw ESalResponse(message.empty() ? std::string(kSalNotConfirmed) : message, response.status);
    }
    return *answer;
}

void TSalClient::Announce() {
    const std::string name = ReadStationName(FStationFolder);
    const std::uint64_t now = NowMs();
    if (FAnnounced && name == FAnnouncedName && now - FAnnouncedAt < kAnnounceRepeatMs) return;
    if (FServerId <= 0) throw SetupError(std::string(kSalNoServerId));

    std::string announced = name;
    // Name fallback: the station's own name, then the computer name cut to 100 UTF-16 units, then
    // the fixed "Komputer SAL".
    if (announced.empty()) {
        announced = Utf16Prefix(FOptions.computerName ? FOptions.computerName() : platform::ComputerName(), 100);
    }
    if (announced.empty()) announced = "Komputer SAL";

    Json request = Json::object();
    request["device_id"] = FIdentity->Id();
    request["public_key"] = FIdentity->PublicKey();
    request["action"] = "announce";
    request["request_id"] = NewRequestId();
    request["name"] = announced;
    request["name_sync"] = 1;
    request["name_base"] = ReadConfirmedStationName(FStationFolder);
    // True only when the station has its own name, not when the computer-name fallback was used.
    request["name_confirmed"] = !name.empty();
    request["server_id"] = FServerId;
    // The digest covers the request exactly as it is sent on the next line; a member added after
    // this would not be covered by the signature.
    const std::string signature = FIdentity->Sign(InstallStatement(FIdentity->Id(), FServerId, RequestDigest(request)));
    const Json answer = Send("/api/v1/sal/install", Json{{"request", request}, {"signature", signature}}, false);

    // A missing server_id reads as 0 and never equals FServerId, which is positive at this point.
    if (IntMember(answer, "server_id", 0) != FServerId) throw SetupError(std::string(kSalOtherServer));
    const std::int64_t room = IntMember(answer, "room_id", -1);
    // A missing room_id (-1) is refused. A room of 0 is kept and makes EnsureSession throw
    // ESalAwaitingRoom.
    if (room < 0 || room > INT32_MAX) throw SetupError(std::string(kSalNoRoomState));
    FAnnouncedRoom = static_cast<std::int32_t>(room);
    if (auto confirmed = answer.find("station_name"); confirmed != answer.end() && confirmed->is_string()) {
        StoreConfirmedStationName(FStationFolder, name, confirmed->get<std::string>());
    }
    FAnnounced = true;
    // The name is read again after StoreConfirmedStationName, so the repeat check compares against
    // what is on disk now.
    FAnnouncedName = ReadStationName(FStationFolder);
    FAnnouncedAt = NowMs();
}

void TSalClient::EnsureSession() {
    try {
        Announce();
    } catch (const ESalResponse& error) {
        // Servers without the announce (404) or in a mode that refuses it go on to the token.
        static const Regex modeOnly("Ten tryb obsługuje wyłącznie", Regex::IgnoreCase);
        // Only a 403 whose message contains the mode-refusal text qualifies; any other error, 401
        // included, propagates.
        const bool modeRefusal = error.Status == 403 && modeOnly.Matches(error.what());
        if (error.Status != 404 && !modeRefusal) throw;
        // FAnnouncedRoom is left as it was, so after this fallback the awaiting-room check fires
        // only if an earlier announce reported room 0.
        FAnnounced = true;
    }
    // A room of -1 (never successfully announced) passes; only an explicit 0 blocks the session.
    if (FAnnounced && FAnnouncedRoom == 0) throw ESalAwaitingRoom(std::string(kSalAwaitingRoom));
    if (!FToken.Empty() && NowMs() < FTokenUntil) return;

    const Json challenge = Send("/api/v1/sal/device/challenge", Json{{"device_id", FIdentity->Id()}}, false);
    const std::string text = JsonString(challenge, "challenge");
    const std::string nonce = JsonString(challenge, "nonce");
    if (text.empty() || nonce.empty()) throw SetupError(std::string(kSalAnswerInvalid));
    // Sign accepts only text starting with the AUTH prefix and this device's id, so a challenge of
    // any other form throws kChallengeInvalid before authenticate is called.
    const std::string signature = FIdentity->Sign(text);
    const WipedJson session(Send("/api/v1/sal/device/authenticate",
                                 Json{{"device_id", FIdentity->Id()}, {"nonce", nonce}, {"signature", signature}},
                                 false));
    SecretText token(JsonString(session.value, "device_token"));
    if (token.Empty()) throw SetupError(std::string(kSalAnswerInvalid));
    FToken = std::move(token);
    // Expiry runs from the local time after the answer arrived, not from any server-given
    // lifetime.
    FTokenUntil = NowMs() + kTokenMs;
}

fs::path TSalClient::OutboxFile(const std::string& requestId) const {
    return FFolder / kOutbox / (requestId + std::string(kDurableSuffix));
}

void TSalClient::WriteOutbox(const std::string& requestId, const Json& command) {
    // person_id 0 marks the entry as the station's own; FlushPending archives any other value
    // instead of sending it.
    const SecretText plain(WriteJson(Json{{"person_id", 0}, {"command", command}}));
    const std::string protectedText = ProtectText(plain.View());
    platform::WriteFileAtomic(OutboxFile(requestId), protectedText, ".tmp");
}

void TSalClient::MoveAside(const fs::path& file, const std::string& why) {
    const fs::path folder = FFolder / "outbox-damaged";
    platform::CreateDirectoriesNoLinks(folder, 0700);
    // A fresh request id is appended, so moving the same name aside twice never collides. A
    // failing fs::rename throws filesystem_error out of FlushPending.
    const fs::path target = folder / (file.filename().string() + "." + NewRequestId());
    fs::rename(file, target);
    Log("SAL: wpis kolejki " + file.filename().string() + " przeniesiono do " + target.string() + ": " + why);
}

Json TSalClient::Command(Json command) {
    std::lock_guard guard(FLock);
    if (!command.is_object()) throw SetupError(std::string(kSalBadRequestId));
    // A caller-supplied id is kept, so repeating a durable command with the same id overwrites the
    // same outbox file.
    if (!command.contains("request_id")) command["request_id"] = NewRequestId();
    std::optional<fs::path> outbox;
    if (IsDurableSalAction(JsonString(command, "action"))) {
        // A non-string or malformed id throws before anything is written or sent.
        if (!IsOutboxRequestId(command["request_id"])) throw SetupError(std::string(kSalBadRequestId));
        // The entry is written before EnsureSession, so a failed announce or token request still
        // leaves the command queued.
        WriteOutbox(command["request_id"].get<std::string>(), command);
        outbox = OutboxFile(command["request_id"].get<std::string>());
    }
    EnsureSession();
    Json answer;
    // A 401 gets exactly one retry after a new session; a second 401 propagates.
    try {
        answer = Send("/api/v1/sal/command", command, true);
    } catch (const ESalResponse& error) {
        if (error.Status != 401) throw;
        EnsureSession();
        answer = Send("/api/v1/sal/command", command, true);
    }
    // The outbox file is removed only after a 200 answer. Any throw above leaves it for
    // FlushPending.
    if (outbox) {
        std::error_code ignored;
        fs::remove(*outbox, ignored);
    }
    return answer;
}

// Library requests bypass the outbox and are lost on failure; they get the same single 401 retry.
Json TSalClient::LibraryCommand(const Json& request) {
    std::lock_guard guard(FLock);
    EnsureSession();
    try {
        return Send("/api/v1/sal/library", request, true);
    } catch (const ESalResponse& error) {
        if (error.Status != 401) throw;
        EnsureSession();
        return Send("/api/v1/sal/library", request, true);
    }
}

void TSalClient::FlushPending() {
    std::lock_guard guard(FLock);
    EnsureSession();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(FFolder / kOutbox)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > kDurableSuffix.size() && name.ends_with(kDurableSuffix)) files.push_back(entry.path());
    }
    // Sorting gives a stable order, but with random ids it is not the order in which commands were
    // queued.
    std::sort(files.begin(), files.end());

    for (const fs::path& file : files) {
        Json record;
        try {
            // Symlinks and other non-regular entries are moved aside without being read.
            if (fs::is_symlink(fs::symlink_status(file)) || !fs::is_regular_file(fs::symlink_status(file))) {
                MoveAside(file, "to nie jest zwykły plik.");
                continue;
            }
            const auto text = platform::ReadFileLimited(file, kMaxOutboxFile);
            if (!text) {
                MoveAside(file, "plik jest za duży.");
                continue;
            }
            // The BOM and surrounding white space are removed before unprotecting. A SetupError
            // from UnprotectText or the read lands in the handler below and moves the file aside.
            const SecretText plain = UnprotectText(Trim(StripUtf8Bom(*text)));
            const auto parsed = TryParseJson(plain.View());
            if (!parsed || !parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_object()) {
                MoveAside(file, "zapis jest uszkodzony.");
                continue;
            }
            record = *parsed;
        } catch (const SetupError& error) {
            // Unreadable, or protected by someone else: it can never be sent.
            MoveAside(file, error.what());
            continue;
        }
        const Json& command = record["command"];
        // Entries without person_id 0, or whose action is not durable, go to the personal archive
        // unsent.
        const bool own = record.contains("person_id") && record["person_id"] == 0;
        if (!own || !IsDurableSalAction(JsonString(command, "action"))) {
            const fs::path archive = FFolder / "outbox-personal-archive";
            platform::CreateDirectoriesNoLinks(archive, 0700);
            fs::rename(file, archive / (file.filename().string() + "." + NewRequestId()));
            continue;
        }
        try {
            try {
                Send("/api/v1/sal/command", command, true);
            } catch (const ESalResponse& error) {
                // A token that ran out between the session check and the send.
                if (error.Status != 401) throw;
                EnsureSession();
                Send("/api/v1/sal/command", command, true);
            }
        } catch (const ESalResponse& error) {
            // Non-4xx statuses, a second 401, and 429 stop the whole flush with the file kept. Any
            // other 4xx is final: for example, 422 renames "X.dpapi" to "X.dpapi.rejected", which
            // the suffix rule then skips.
            if (error.Status < 400 || error.Status > 499 || error.Status == 401 || error.Status == 429) throw;
            fs::rename(file, fs::path(file.native() + ".rejected"));
            Log("SAL: serwer odrzucił wpis kolejki " + file.filename().string() + " (" +
                std::to_string(error.Status) + "): " + error.what());
            continue;
        }
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

Json TSalClient::Poll(const Json& cursor) {
    std::lock_guard guard(FLock);
    // A flush failure aborts the poll, so queued commands reach the server before any poll is
    // sent; "poll" itself is not durable and never queued.
    FlushPending();
    return Command(Json{{"action", "poll"}, {"cursor", cursor}});
}

Json TSalClient::PollStation(const Json& cursor, const Json& iconETag) {
    Json answer;
    try {
        // Unlike Poll this does not flush first, and an unassigned station yields a WAITING_ROOM
        // answer instead of an exception.
        answer = Command(Json{{"action", "poll"}, {"cursor", cursor}, {"icon_etag", iconETag}});
    } catch (const ESalAwaitingRoom&) {
        answer = Json{{"station_state", "WAITING_ROOM"}, {"device_id", FIdentity->Id()}};
    }
    std::string name = ReadStationName(FStationFolder);
    if (name.empty()) name = FOptions.computerName ? FOptions.computerName() : platform::ComputerName();
    // Always overwrites any station_name the server returned with the local name or computer name.
    answer["station_name"] = name;
    return answer;
}

std::size_t TSalClient::Pending() const {
    std::size_t count = 0;
    std::error_code error;
    // The error_code form never throws: an unreadable or missing folder returns the count reached
    // so far, possibly 0.
    for (auto it = fs::directory_iterator(FFolder / kOutbox, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > kDurableSuffix.size() && name.ends_with(kDurableSuffix)) ++count;
    }
    return count;
}

Json TSalClient::Registration() const {
    return Json{{"device_id", FIdentity->Id()}, {"public_key", FIdentity->PublicKey()}};
}

}  // namespace korvane::sal
