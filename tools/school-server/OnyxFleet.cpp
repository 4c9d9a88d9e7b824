/*
 * Keeps a school's tablet fleet in memory and serves it over HTTP for an operator and for the
 * tablets themselves. All data sits in State behind one mutex. The public methods lock it and call
 * the Locked helpers, and each route handler does the same. Routes hands back a callback that
 * captures a raw State pointer, so the OnyxFleet must outlive the server it registers on. A
 * typical order: an operator logs in for a bearer token, saves a network, then opens an add window
 * for it. While the window lasts, tablets of that SSID register and get the lowest free number.
 * Inventory, revoke, kiosk PIN and update approval all need a valid token. Time comes from the
 * injected now function, so expiry can be driven by tests.
 */
#include "tools/school-server/OnyxFleet.h"

#include "common/Encoding.h"
#include "common/Regex.h"
#include "platform/Files.h"
#include "platform/Random.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace korvane::srv {

namespace {

// Every answer, success or refusal, is a JSON body with its HTTP status.
void Send(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(WriteJson(body), "application/json");
}

// Refusals always carry ok false, a machine-readable code and a Polish message.
void Refuse(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    Send(res, status, Json{{"ok", false}, {"code", code}, {"message", message}});
}

// 32 random bytes in lowercase hex, so each token is 64 characters.
std::string NewToken() {
    std::array<std::uint8_t, 32> random{};
    platform::RandomBytes(random);
    return HexLower(random);
}

// When a tablet was last heard of, as the fleet list shows it (UTC).
std::string WallClockMinute() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // strftime returns the count of characters written, used as the string's length; "YYYY-MM-DD
    // HH:MM" needs 16 of the 32 bytes.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts));
}

// The candidate build this reference server offers until it is approved.
constexpr const char* kCandidateVersion = "0.9.9";
constexpr int kCandidateBuild = 17;
// The offered build's digest; an approval must echo exactly this 64-character string.
const std::string kCandidateSha(64, 'a');

}  // namespace

// Everything the fleet knows, guarded by mutex; every method ending in Locked expects the caller
// to hold it.
struct OnyxFleet::State {
    OnyxFleetOptions options;
    std::function<std::chrono::steady_clock::time_point()> now;
    mutable std::mutex mutex;
    // Token to expiry time; an expired token is removed only when it is presented again.
    std::map<std::string, std::chrono::steady_clock::time_point> tokens;
    std::vector<std::string> networks;
    std::vector<Json> devices;
    std::vector<Json> observed;
    Json kioskPin = nullptr;
    std::map<std::string, int> approvedBuild;  // ssid -> build
    // There is one add window at a time; a later start replaces its SSID and deadline.
    bool sessionOpen = false;
    std::string sessionSsid;
    std::chrono::steady_clock::time_point sessionEnds;
    // Device ids are "dev-1", "dev-2" and so on, in registration order.
    int nextId = 1;

    // Returns copies, so the caller can send the result without touching state after the lock is
    // gone.
    Json InventoryLocked() const {
        Json devicesJson = Json::array();
        for (const Json& device : devices) devicesJson.push_back(device);
        Json observedJson = Json::array();
        for (const Json& device : observed) observedJson.push_back(device);
        return Json{{"ok", true},
                    {"fleet_api", options.fleetApi},
                    {"registry_ready", true},
                    {"auto_numbering", true},
                    {"networks", networks},
                    {"devices", devicesJson},
                    {"observed_devices", observedJson}};
    }

    // Without an approval for the SSID, current is empty with build 0 and the candidate is
    // available with its digest. After one, current shows the candidate version with the approved
    // build and the candidate is no longer offered.
    Json UpdateStateLocked(const std::string& ssid) const {
        auto approved = approvedBuild.find(ssid);
        Json current = approved == approvedBuild.end()
                           ? Json{{"version_name", ""}, {"build", 0}, {"approved", false}}
                           : Json{{"version_name", kCandidateVersion}, {"build", approved->second}, {"approved", true}};
        const bool available = approved == approvedBuild.end();
        Json candidate{{"available", available},
                       {"sha256", available ? kCandidateSha : ""},
                       {"version_name", kCandidateVersion},
                       {"build", kCandidateBuild},
                       {"message", ""}};
        return Json{{"ok", true}, {"current", current}, {"candidate", candidate}};
    }

    bool Authorized(const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Authorization");
        // "Bearer " is 7 characters; a missing header or any other scheme is treated like an
        // unknown token.
        auto found = header.starts_with("Bearer ") ? tokens.find(header.substr(7)) : tokens.end();
        if (found == tokens.end()) {
            Refuse(res, 401, "AUTH_REQUIRED", "Zaloguj się jako operator szkoły.");
            return false;
        }
        // An expired token is erased before the refusal, so presenting it again gives
        // AUTH_REQUIRED instead of AUTH_EXPIRED.
        if (now() >= found->second) {
            tokens.erase(found);
            Refuse(res, 401, "AUTH_EXPIRED", "Sesja operatora wygasła. Połącz się ze szkołą ponownie.");
            return false;
        }
        return true;
    }

    // The configured operator, else an active teacher of the teachers file.
    bool Operator(const std::string& login, const std::string& password) const {
        if (login.empty() || password.empty()) return false;
        // The configured operator is checked only when a login is set, so an empty configured
        // login never matches.
        if (!options.login.empty() && login == options.login && password == options.password) return true;
        if (options.teachersFile.empty()) return false;
        // The teachers file is read again on every attempt, at most 1 MiB, so edits take effect
        // without a restart.
        const auto text = platform::ReadFileLimited(options.teachersFile, 1 << 20);
        const auto parsed = text ? TryParseJson(*text) : std::nullopt;
        if (!parsed || !parsed->is_object() || !parsed->contains("teachers") || !(*parsed)["teachers"].is_array()) {
            return false;
        }
        for (const Json& teacher : (*parsed)["teachers"]) {
            if (teacher.is_object() && JsonString(teacher, "login") == login &&
                JsonString(teacher, "password") == password && JsonBool(teacher, "active", true)) {
                return true;
            }
        }
        return false;
    }

    // `version` and `versionCode`: what the tablet's app reports, when it does.
    bool RegisterLocked(const std::string& ssid, const std::string& model, const std::string& version = "",
                        std::int64_t versionCode = 0) {
        // Registration needs an open window that has not expired and whose SSID matches the
        // tablet's.
        if (!sessionOpen || now() >= sessionEnds || sessionSsid != ssid) return false;
        std::set<int> used;
        for (const Json& device : devices) used.insert(device["number"].get<int>());
        // Observed names lose a five-character prefix, so a name ending in "-07" reserves number
        // 7.
        for (const Json& device : observed) used.insert(std::stoi(device["name"].get<std::string>().substr(5)));
        int number = 1;
        while (used.contains(number)) ++number;
        static const Regex versionPattern("^(0|[1-9][0-9]{0,3})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\z");
        // A report counts only with a plain a.b.c version and a positive code whose last four
        // digits are not all zero. For example, "1.2.3" with 1020045 stores build 45, while
        // 1020000 falls back to the candidate version and build.
        const bool reported = versionPattern.Matches(version) && versionCode > 0 && versionCode % 10000 > 0;
        devices.push_back(Json{{"id", "dev-" + std::to_string(nextId++)},
                                 {"number", number},
                                 {"wifi_ssid", ssid},
                                 {"model", model},
                                 {"version", reported ? version : kCandidateVersion},
                                 {"build", reported ? static_cast<int>(versionCode % 10000) : kCandidateBuild},
                                 {"revoked", false},
                                 {"last_contact_at", WallClockMinute()}});
        return true;
    }

    bool Known(const std::string& ssid) const { return std::find(networks.begin(), networks.end(), ssid) != networks.end(); }
};

// Seeds one observed tablet so that its number is already taken for new registrations.
OnyxFleet::OnyxFleet(OnyxFleetOptions options, std::function<std::chrono::steady_clock::time_point()> now)
    : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->now = std::move(now);
    // An older tablet seen on the network before the fleet existed.
    state_->observed.push_back(
        Json{{"name", "Onyx-07"}, {"version", "0.9.8"}, {"version_code", 91'080'012}, {"seen_at", "2026-10-01 08:15"}});
}

OnyxFleet::~OnyxFleet() = default;

Json OnyxFleet::Inventory() const {
    std::lock_guard lock(state_->mutex);
    return state_->InventoryLocked();
}

Json OnyxFleet::KioskPin() const {
    std::lock_guard lock(state_->mutex);
    return state_->kioskPin;
}

// Without a reported version, the tablet is stored with the candidate version and build.
bool OnyxFleet::Register(const std::string& ssid, const std::string& model) {
    std::lock_guard lock(state_->mutex);
    return state_->RegisterLocked(ssid, model);
}

// Handlers use the captured State pointer directly, so they depend on this object staying alive.
SchoolServer::Routes OnyxFleet::Routes() {
    State* s = state_.get();
    return [s](httplib::Server& server) {
        server.Post("/api/v1/auth/teacher", [s](const httplib::Request& req, httplib::Response& res) {
            const auto body = TryParseJson(req.body);
            std::lock_guard lock(s->mutex);
            if (!body || !body->is_object() || !s->Operator(JsonString(*body, "login"), JsonString(*body, "password"))) {
                Refuse(res, 401, "AUTH_INVALID", "Nieprawidłowy login lub hasło.");
                return;
            }
            const std::string token = NewToken();
            // The expiry is counted from the injected clock, tokenSeconds after login.
            s->tokens[token] = s->now() + std::chrono::seconds(s->options.tokenSeconds);
            Send(res, 200, Json{{"ok", true}, {"token", token}, {"expires_in", s->options.tokenSeconds}});
        });
        server.Post("/api/v1/onyx/devices/register", [s](const httplib::Request& req, httplib::Response& res) {
            const auto body = TryParseJson(req.body);
            std::lock_guard lock(s->mutex);
            if (!body || !body->is_object()) return Refuse(res, 400, "BAD_REQUEST", "Nieprawidłowe żądanie.");
            const auto code = body->find("version_code");
            const std::int64_t versionCode =
                code != body->end() && code->is_number_integer() ? code->get<std::int64_t>() : 0;
            if (!s->RegisterLocked(JsonString(*body, "ssid"), JsonString(*body, "model"), JsonString(*body, "version"),
                                   versionCode)) {
                return Refuse(res, 409, "NO_ADD_WINDOW", "Dodawanie tabletów w tej sieci nie jest włączone.");
            }
            // The device just appended is last, because registration and this read happen under
            // the same lock.
            Send(res, 200, Json{{"ok", true}, {"number", s->devices.back()["number"]}});
        });
        server.Get("/api/v1/onyx/setup/inventory", [s](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(s->mutex);
            if (s->Authorized(req, res)) Send(res, 200, s->InventoryLocked());
        });
        // The captured action is lowercase letters and hyphens; authorization and a JSON object
        // body are checked before any action runs.
        server.Post(R"(/api/v1/onyx/setup/([a-z-]+))", [s](const httplib::Request& req, httplib::Response& res) {
            const std::string action = req.matches[1];
            std::lock_guard lock(s->mutex);
            if (!s->Authorized(req, res)) return;
            const auto parsed = TryParseJson(req.body);
            if (!parsed || !parsed->is_object()) {
                Refuse(res, 400, "BAD_REQUEST", "Nieprawidłowe żądanie.");
                return;
            }
            const Json& body = *parsed;
            const std::string ssid = JsonString(body, "ssid");
            if (action == "network-save") {
                // SSIDs of 1 to 32 characters are accepted; saving a known one again changes
                // nothing.
                if (ssid.empty() || ssid.size() > 32) return Refuse(res, 400, "BAD_SSID", "Nieprawidłowa nazwa sieci.");
                if (!s->Known(ssid)) s->networks.push_back(ssid);
                return Send(res, 200, s->InventoryLocked());
            }
            if (action == "start") {
                if (!s->Known(ssid)) return Refuse(res, 409, "UNKNOWN_SSID", "Nieznana sieć szkoły.");
                s->sessionOpen = true;
                s->sessionSsid = ssid;
                // Starting again before the deadline restarts the window with the full
                // addWindowSeconds.
                s->sessionEnds = s->now() + std::chrono::seconds(s->options.addWindowSeconds);
                return Send(res, 200, Json{{"ok", true}, {"valid_seconds", s->options.addWindowSeconds}});
            }
            if (action == "close") {
                // The SSID and deadline stay set, but registration checks sessionOpen first.
                s->sessionOpen = false;
                return Send(res, 200, Json{{"ok", true}});
            }
            if (action == "revoke") {
                // Revoking only marks the device; it stays listed and keeps its number reserved.
                if (!JsonIsTrue(body, "confirmed")) return Refuse(res, 400, "NOT_CONFIRMED", "Brak potwierdzenia.");
                for (Json& device : s->devices) {
                    if (device["id"] == JsonString(body, "id")) {
                        device["revoked"] = true;
                        return Send(res, 200, s->InventoryLocked());
                    }
                }
                return Refuse(res, 404, "UNKNOWN_DEVICE", "Nieznany tablet.");
            }
            if (action == "kiosk-pin") {
                static const Regex salt("^[0-9a-f]{32}\\z");
                static const Regex hash("^[0-9a-f]{64}\\z");
                auto config = body.find("config");
                // The record must have exactly five keys: schema 1, pbkdf2-sha256, 210000
                // iterations, a 32-hex-digit salt and a 64-hex-digit hash. Any extra key fails the
                // size check.
                if (config == body.end() || !config->is_object() || (*config)["schema"] != 1 ||
                    (*config)["algorithm"] != "pbkdf2-sha256" || (*config)["iterations"] != 210000 ||
                    !salt.Matches(JsonString(*config, "salt")) || !hash.Matches(JsonString(*config, "hash")) ||
                    config->size() != 5) {
                    return Refuse(res, 400, "BAD_PIN_RECORD", "Nieprawidłowy zapis PIN-u.");
                }
                // The record is stored as sent and replaces any earlier one.
                s->kioskPin = *config;
                return Send(res, 200, Json{{"ok", true}});
            }
            if (action == "update-check") {
                if (!s->Known(ssid)) return Refuse(res, 409, "UNKNOWN_SSID", "Nieznana sieć szkoły.");
                return Send(res, 200, s->UpdateStateLocked(ssid));
            }
            if (action == "update-approve") {
                if (!s->Known(ssid)) return Refuse(res, 409, "UNKNOWN_SSID", "Nieznana sieć szkoły.");
                // A stale digest means the operator approved something other than what is now
                // offered.
                if (JsonString(body, "sha256") != kCandidateSha) {
                    return Refuse(res, 409, "CANDIDATE_CHANGED", "Oferowany build się zmienił.");
                }
                s->approvedBuild[ssid] = kCandidateBuild;
                return Send(res, 200, s->UpdateStateLocked(ssid));
            }
            // Unknown actions are refused only after authorization and body parsing have passed.
            Refuse(res, 404, "UNKNOWN_ACTION", "Nieznana operacja.");
        });
    };
}

}  // namespace korvane::srv
