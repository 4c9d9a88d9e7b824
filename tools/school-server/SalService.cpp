/*
 * Serves the classroom-station endpoints under /api/v1/sal from one mutex-guarded State shared by
 * the route handlers and the test setters. A station's first verified "announce" or "assign"
 * install statement stores its RSA public key; later install statements, challenges and
 * authentications are checked against that key. A successful challenge-response issues a random
 * device token, and that token with the X-Sal-Device header opens the command and library
 * endpoints. Each request is parsed once, offered to an optional intercept hook, then dispatched
 * by path under the lock, with camera pictures rendered after the lock is released.
 */
#include "tools/school-server/SalService.h"

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "platform/Random.h"

#include <httplib.h>
#include <jpeglib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace korvane::srv {

namespace {

const std::string kPrefix = "/api/v1/sal";

// Returns twice as many lowercase hex characters as random bytes: 16 bytes give the 32-character
// challenge nonce, 32 bytes the 64-character device token.
std::string RandomHex(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    platform::RandomBytes(random);
    return HexLower(random);
}

// Accepts only the 8-4-4-4-12 layout: 36 characters, hyphens exactly at offsets 8, 13, 18 and 23,
// hex digits of either case elsewhere; braces or a missing hyphen fail.
bool IsGuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (text[i] == '-')) return false;
        if (!hyphen && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The server's own canonical form: nlohmann's sorted objects dumped without
// white space or ASCII escaping, independent of the installer's writer.
std::string Canonical(const Json& value) { return nlohmann::json(value).dump(); }

// Key and signature both arrive base64-encoded; the key must decode to a DER SubjectPublicKeyInfo
// of an RSA key, and the text is checked as an RSA signature over its SHA-256 digest. Any
// decoding, parsing or key-type failure yields false.
bool VerifySignature(const std::string& publicKey, const std::string& text, const std::string& signature) {
    const auto der = Base64Decode(publicKey);
    const auto sig = Base64Decode(signature);
    if (!der || !sig) return false;
    const unsigned char* cursor = der->data();
    // d2i_PUBKEY advances cursor past the parsed bytes; from here the key must be freed on every
    // path, which the single combined condition below allows.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size()));
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The short-circuit order matters: a null context or a non-RSA key stops before any
    // verification call.
    const bool ok = context && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
                    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context, sig->data(), sig->size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// One classroom computer, keyed by its GUID device id. An empty publicKey marks an entry created
// only by the test setters and not yet announced; room 0 means unassigned.
struct Station {
    std::string publicKey;
    std::string name;
    // Set by SetStationName; when non-empty it replaces the station's self-reported name in
    // announce replies.
    std::string confirmedName;
    std::int64_t room = 0;
};

// The last challenge issued to a device; a new one replaces it, and authentication consumes it.
struct Challenge {
    std::string nonce;
    std::string text;
};

struct Token {
    std::string deviceId;
    // Deadline on the injected clock, so tests can expire tokens by advancing that clock.
    std::chrono::steady_clock::time_point until;
};

struct Reply {
    int status = 200;
    Json body;
};

}  // namespace

// All mutable service state behind one mutex; every member function here assumes the caller
// already holds it.
struct SalService::State {
    SalServiceOptions options;
    Clock now;
    mutable std::mutex mutex;
    std::map<std::string, Station> stations;
    std::map<std::string, Challenge> challenges;
    std::map<std::string, Token> tokens;
    std::map<std::string, Json> assignAnswers;  // request_id -> answer
    // Request ids of durable commands already recorded, so a retried command is acknowledged
    // without being appended to accepted again.
    std::set<std::string> commandIds;
    std::vector<Json> accepted;
    // Every request object whose signature verified, in arrival order, including those whose
    // action turns out unknown.
    std::vector<Json> installRequests;
    SalCameraFault cameraFault = SalCameraFault::None;
    // Copied out under the lock and called outside it, so the hook may call the service's setters
    // without deadlocking.
    std::function<std::optional<SalCannedReply>(const std::string&, const Json&)> intercept;
    int authentications = 0;
    int announces = 0;

    Reply Refuse(int status, const std::string& message) const {
        return {status, Json{{"ok", false}, {"server_id", options.serverId}, {"message", message}}};
    }
    // Starts with ok and server_id, then copies the body's fields in, so a body field of the same
    // name overrides them.
    Json Ok(Json body) const {
        Json out{{"ok", true}, {"server_id", options.serverId}};
        for (auto& [name, value] : body.items()) out[name] = value;
        return out;
    }
    const SalRoom* FindRoom(std::int64_t id) const {
        for (const SalRoom& room : options.rooms) {
            if (room.id == id) return &room;
        }
        return nullptr;
    }

    // total counts all configured rooms; current appears only when the station has a positive room
    // id that still matches a configured room.
    Json RoomList(const Station* station) const {
        Json rooms = Json::array();
        for (const SalRoom& room : options.rooms) {
            rooms.push_back(Json{{"idsala", room.id}, {"nazwa", room.name}, {"location", room.location}});
        }
        Json out{{"open", true}, {"rooms", rooms}, {"total", options.rooms.size()}, {"until_local", "2026-12-31 23:59"}};
        if (station && station->room > 0) {
            if (const SalRoom* room = FindRoom(station->room)) {
                out["current"] = Json{{"room_id", room->id}, {"room_name", room->name}, {"location", room->location}};
            }
        }
        return Ok(out);
    }

    // Checks run cheapest first: shape, device GUID and key presence, server id, stored key, then
    // the RSA signature; only a request passing all of them is recorded and acted on.
    Reply Install(const Json& body) {
        if (!body.is_object() || !body.contains("request") || !body["request"].is_object()) {
            return Refuse(400, "Nieprawidłowe zgłoszenie SAL.");
        }
        const Json& request = body["request"];
        const std::string deviceId = JsonString(request, "device_id");
        const std::string publicKey = JsonString(request, "public_key");
        if (!IsGuid(deviceId) || publicKey.empty()) return Refuse(400, "Nieprawidłowe zgłoszenie SAL.");
        // Compared as JSON values, so a server_id sent as a string does not equal the numeric
        // configured id and is refused.
        if (!request.contains("server_id") || request["server_id"] != options.serverId) {
            return Refuse(403, "Zgłoszenie dotyczy innego serwera szkoły.");
        }
        auto known = stations.find(deviceId);
        // A station that already has a key may only present that same key; an entry without a key,
        // such as one made by AssignRoom, accepts any.
        if (known != stations.end() && !known->second.publicKey.empty() && known->second.publicKey != publicKey) {
            return Refuse(403, "Klucz stanowiska nie zgadza się z zarejestrowanym.");
        }
        // The signed statement binds device, server and exact request: the version tag, the device
        // id, the server id such as 7, and the SHA-256 hex of the canonical request, each on its
        // own line. The station must serialise request identically, or the hash differs and the
        // signature fails.
        const std::string statement = "KORVANE-SAL-INSTALL-V1\n" + deviceId + "\n" + std::to_string(options.serverId) +
                                      "\n" + Sha256Hex(Canonical(request));
        if (!VerifySignature(publicKey, statement, JsonString(body, "signature"))) {
            return Refuse(403, "Nieprawidłowy podpis stanowiska SAL.");
        }
        installRequests.push_back(request);
        const std::string action = JsonString(request, "action");
        if (action == "announce") {
            ++announces;
            Station& station = stations[deviceId];
            // A station counts as new while it has no stored key, which includes an entry created
            // only by SetStationName or AssignRoom; only a new station can get the first room
            // through assignOnAnnounce.
            const bool isNew = station.publicKey.empty();
            station.publicKey = publicKey;
            station.name = JsonString(request, "name");
            if (isNew && options.assignOnAnnounce && !options.rooms.empty()) station.room = options.rooms.front().id;
            Json out{{"room_id", station.room}};
            out["station_name"] = station.confirmedName.empty() ? station.name : station.confirmedName;
            return {200, Ok(out)};
        }
        if (action == "rooms") {
            // An unknown device still gets the room list, just without a current room.
            const Station* station = known == stations.end() ? nullptr : &known->second;
            return {200, RoomList(station)};
        }
        if (action == "assign") {
            const std::string requestId = JsonString(request, "request_id");
            if (!IsGuid(requestId)) return Refuse(400, "Nieprawidłowy identyfikator zapisu.");
            // A repeated request_id returns the first stored answer unchanged, even if the room
            // has changed since, so a retried assign does nothing new.
            if (auto repeated = assignAnswers.find(requestId); repeated != assignAnswers.end()) {
                return {200, repeated->second};
            }
            // A missing or non-integer room_id finds no room and is refused with 404.
            const auto roomId = request.value("room_id", Json(0));
            const SalRoom* room = roomId.is_number_integer() ? FindRoom(roomId.get<std::int64_t>()) : nullptr;
            if (!room) return Refuse(404, "Nie ma takiej sali.");
            Station& station = stations[deviceId];
            station.publicKey = publicKey;
            // previous_room_id must equal the room the server holds, 0 for an unassigned station;
            // an absent field defaults to -1, which does not match that 0. E.g. with the server
            // holding room 5, an assign sent with previous_room_id 3 gets 409.
            if (request.value("previous_room_id", Json(-1)) != station.room) {
                return Refuse(409, "Komputer jest już przypisany do innej sali. Odśwież listę sal.");
            }
            station.room = room->id;
            Json answer = Ok(Json{{"room_id", room->id}, {"room_name", room->name}, {"location", room->location}});
            // Only successful assigns are remembered; refusals are worked out again on retry.
            assignAnswers[requestId] = answer;
            return {200, answer};
        }
        return Refuse(400, "Nieznana operacja SAL.");
    }

    // Only a station with a stored key can get a challenge; a new one discards any earlier
    // unanswered challenge for that device.
    Reply IssueChallenge(const Json& body) {
        const std::string deviceId = JsonString(body, "device_id");
        auto station = stations.find(deviceId);
        if (station == stations.end() || station->second.publicKey.empty()) return Refuse(404, "Nieznane stanowisko SAL.");
        Challenge challenge;
        challenge.nonce = RandomHex(16);
        // The text to sign ends with a newline after the nonce; the station must sign this exact
        // string.
        challenge.text = "KORVANE-SAL-AUTH-V1\n" + deviceId + "\n" + challenge.nonce + "\n";
        challenges[deviceId] = challenge;
        return {200, Ok(Json{{"challenge", challenge.text}, {"nonce", challenge.nonce}})};
    }

    Reply Authenticate(const Json& body) {
        const std::string deviceId = JsonString(body, "device_id");
        auto station = stations.find(deviceId);
        auto challenge = challenges.find(deviceId);
        if (station == stations.end() || challenge == challenges.end() ||
            challenge->second.nonce != JsonString(body, "nonce")) {
            return Refuse(401, "Wyzwanie SAL wygasło.");
        }
        // Copied before the erase below invalidates the iterator; erasing before verification
        // makes each challenge single-use, even when the signature then fails.
        const std::string text = challenge->second.text;
        challenges.erase(challenge);
        if (!VerifySignature(station->second.publicKey, text, JsonString(body, "signature"))) {
            return Refuse(401, "Nieprawidłowy podpis stanowiska SAL.");
        }
        ++authentications;
        const std::string token = RandomHex(32);
        // With tokenSeconds 300 and the clock at t, the token is valid until t plus 300 s; Session
        // rejects it from that instant on.
        tokens[token] = Token{deviceId, now() + std::chrono::seconds(options.tokenSeconds)};
        return {200, Ok(Json{{"device_token", token}, {"expires_in", options.tokenSeconds}})};
    }

    // The device of a valid token, or nothing.
    const Station* Session(const httplib::Request& req, std::string& deviceId) {
        // deviceId is filled from the header even on failure, and the token must have been issued
        // to that same device.
        deviceId = req.get_header_value("X-Sal-Device");
        auto token = tokens.find(req.get_header_value("X-Sal-Token"));
        if (token == tokens.end() || token->second.deviceId != deviceId) return nullptr;
        // Expired tokens are erased lazily, only when they are presented.
        if (now() >= token->second.until) {
            tokens.erase(token);
            return nullptr;
        }
        auto station = stations.find(deviceId);
        return station == stations.end() ? nullptr : &station->second;
    }

    // Needs a live session and an assigned room before any action is looked at; frame becomes
    // non-empty only for a valid camera request, telling the caller to render a picture outside
    // the lock.
    Reply Command(const httplib::Request& req, const Json& body, std::string& frame) {
        std::string deviceId;
        const Station* station = Session(req, deviceId);
        if (!station) return Refuse(401, "Sesja SAL wygasła.");
        if (station->room <= 0) return Refuse(403, "Komputer nie jest przypisany do sali.");
        if (!body.is_object()) return Refuse(400, "Nieprawidłowe polecenie SAL.");
        const std::string action = JsonString(body, "action");
        // Durable actions are stored once per request_id; every other action is answered without
        // being recorded.
        static const std::set<std::string> durable = {"message.received", "message.open", "message.displayed",
                                                      "room.issue.create", "receipt", "content.receipt",
                                                      "attendance.scan"};
        // Poll echoes the client's cursor, 0 when absent, with no messages.
        if (action == "poll") return {200, Ok(Json{{"cursor", body.value("cursor", Json(0))}, {"messages", Json::array()}})};
        if (durable.count(action)) {
            const std::string requestId = JsonString(body, "request_id");
            if (!IsGuid(requestId)) return Refuse(422, "Nieprawidłowy identyfikator zapisu.");
            // insert reports false for a known id, so a retry gets the same acknowledgement but is
            // not recorded twice.
            if (commandIds.insert(requestId).second) accepted.push_back(body);
            return {200, Ok(Json{{"accepted", true}, {"request_id", requestId}})};
        }
        if (action == "media.options") {
            const SalRoom* room = FindRoom(station->room);
            Json items = Json::array();
            // Camera ids are 100 plus the room id: room 3 offers camera 103, and camera.frame
            // below accepts only that id.
            if (room && room->camera) items.push_back(Json{{"id", 100 + room->id}, {"name", "Kamera " + room->name}});
            return {200, Ok(Json{{"items", items}})};
        }
        if (action == "camera.frame") {
            const SalRoom* room = FindRoom(station->room);
            if (!room || !room->camera || body.value("id", Json(0)) != 100 + room->id) {
                return Refuse(404, "Nie ma takiej kamery.");
            }
            frame = "camera";
            // The empty body is replaced by the caller once it has rendered the picture.
            return {200, Json()};
        }
        return Refuse(400, "Nieznane polecenie SAL.");
    }
};

// State is shared rather than owned so the route lambdas can keep it alive after the service
// object is destroyed.
SalService::SalService(SalServiceOptions options, Clock now) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->now = std::move(now);
}

SalService::~SalService() = default;

SchoolServer::Routes SalService::Routes() {
    // The handlers capture this shared pointer, never this, so they stay valid while the server
    // runs.
    std::shared_ptr<State> s = state_;
    return [s](httplib::Server& server) {
        auto handle = [s](const std::string& path, const httplib::Request& req, httplib::Response& res) {
            // An empty or unparsable body becomes a null Json rather than failing the request
            // here.
            const Json body = TryParseJson(req.body).value_or(Json());
            std::function<std::optional<SalCannedReply>(const std::string&, const Json&)> intercept;
            {
                std::lock_guard guard(s->mutex);
                intercept = s->intercept;
            }
            // A hook that returns nothing lets the request through to the normal handling.
            if (intercept) {
                if (auto canned = intercept(path, body)) {
                    res.status = canned->status;
                    res.set_content(canned->body, canned->contentType);
                    return;
                }
            }
            Reply reply;
            std::string frame;
            // Read under the same lock as the dispatch, so one request sees one consistent fault
            // setting.
            SalCameraFault fault;
            {
                std::lock_guard guard(s->mutex);
                fault = s->cameraFault;
                if (path == "/install") reply = s->Install(body);
                else if (path == "/install/status") reply = {200, s->RoomList(nullptr)};
                else if (path == "/device/challenge") reply = s->IssueChallenge(body);
                else if (path == "/device/authenticate") reply = s->Authenticate(body);
                else if (path == "/command") reply = s->Command(req, body, frame);
                else if (path == "/library") {
                    std::string deviceId;
                    reply = s->Session(req, deviceId) ? Reply{200, s->Ok(Json{{"items", Json::array()}})}
                                                      : s->Refuse(401, "Sesja SAL wygasła.");
                }
            }
            // Picture work runs after the lock is released, so a large picture or the Slow sleep
            // holds up only this request.
            if (!frame.empty()) {
                std::string jpeg = MakeJpeg(320, 240);
                if (fault == SalCameraFault::Corrupt) {
                    // A valid start and garbage after the header.
                    for (std::size_t i = 200; i < jpeg.size(); i += 3) jpeg[i] = static_cast<char>(0xA5);
                } else if (fault == SalCameraFault::Oversized) {
                    // Oversized sends an 8000 by 8000 picture instead of 320 by 240.
                    jpeg = MakeJpeg(8000, 8000);
                } else if (fault == SalCameraFault::Slow) {
                    // Slow delays the reply by 30 seconds, then sends the normal picture.
                    std::this_thread::sleep_for(std::chrono::seconds(30));
                }
                // The picture travels inline as a base64 data URL inside the JSON reply.
                Json answer{{"ok", true}, {"server_id", s->options.serverId},
                            {"image", "data:image/jpeg;base64," + Base64Encode(jpeg)}};
                reply = {200, answer};
            }
            res.status = reply.status;
            res.set_content(WriteJson(reply.body), "application/json");
        };
        // Every SAL endpoint is a POST; each route captures its own path name for the shared
        // handler.
        for (const char* path : {"/install", "/install/status", "/device/challenge", "/device/authenticate",
                                 "/command", "/library"}) {
            const std::string route = path;
            server.Post(kPrefix + route, [handle, route](const httplib::Request& req, httplib::Response& res) {
                handle(route, req, res);
            });
        }
    };
}

void SalService::SetIntercept(std::function<std::optional<SalCannedReply>(const std::string&, const Json&)> hook) {
    std::lock_guard guard(state_->mutex);
    state_->intercept = std::move(hook);
}

void SalService::SetCameraFault(SalCameraFault fault) {
    std::lock_guard guard(state_->mutex);
    state_->cameraFault = fault;
}

void SalService::ExpireTokens() {
    std::lock_guard guard(state_->mutex);
    state_->tokens.clear();
}

void SalService::SetStationName(const std::string& deviceId, const std::string& name) {
    std::lock_guard guard(state_->mutex);
    // Creates a key-less station entry when the id is unknown; the next announce from that device
    // then counts as new.
    state_->stations[deviceId].confirmedName = name;
}

void SalService::AssignRoom(const std::string& deviceId, std::int64_t roomId) {
    std::lock_guard guard(state_->mutex);
    // Like SetStationName, this may create a key-less entry, whose key check then accepts whatever
    // key that device first presents.
    state_->stations[deviceId].room = roomId;
}

std::vector<Json> SalService::AcceptedCommands() const {
    std::lock_guard guard(state_->mutex);
    // Returns a copy, so the tests can inspect it without holding the lock.
    return state_->accepted;
}

std::vector<Json> SalService::InstallRequests() const {
    std::lock_guard guard(state_->mutex);
    return state_->installRequests;
}

std::int64_t SalService::RoomOf(const std::string& deviceId) const {
    std::lock_guard guard(state_->mutex);
    auto found = state_->stations.find(deviceId);
    return found == state_->stations.end() ? -1 : found->second.room;
}

int SalService::Authentications() const {
    std::lock_guard guard(state_->mutex);
    return state_->authentications;
}

int SalService::Announces() const {
    std::lock_guard guard(state_->mutex);
    return state_->announces;
}

// Renders a synthetic RGB pattern into an in-memory JPEG at quality 80: red grows left to right,
// green top to bottom, and blue alternates 0 and 200 in 16-pixel squares.
std::string SalService::MakeJpeg(int width, int height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows buffer itself and sets size on finish; the bytes are copied out
    // before the buffer is freed.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
    while (info.next_scanline < info.image_height) {
        const unsigned y = info.next_scanline;
        for (int x = 0; x < width; ++x) {
            // Scaled so the last column reaches 255: with width 320, x 319 gives 255 and x 160
            // gives 160*255/319 = 127. A width or height of 1 divides by 1 instead of 0.
            row[x * 3] = static_cast<unsigned char>(x * 255 / (width > 1 ? width - 1 : 1));
            row[x * 3 + 1] = static_cast<unsigned char>(y * 255 / (height > 1 ? height - 1 : 1));
            // E.g. x 20 and y 5 fall in blocks 1 and 0, an odd sum, so blue is 200.
            row[x * 3 + 2] = static_cast<unsigned char>(((x / 16 + y / 16) % 2) * 200);
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

}  // namespace korvane::srv
