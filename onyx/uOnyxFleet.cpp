/*
 * Runs one tablet-fleet request against the school server and turns every failure into error text.
 * RunFleetRequest hands the request to Perform. For connect, Perform first confirms the school's
 * identity and installation record to learn the HTTPS base and profile, then logs in for a token.
 * Every action then uses the token in one GET (connect, inventory) or one POST to the setup path
 * named by the action. ReadFleetAnswer turns the reply into JSON or a thrown error, and
 * ReservedNumbers reads tablet numbers from an inventory answer.
 */
#include "onyx/uOnyxFleet.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "onyx/uKioskPin.h"
#include "onyx/uSchoolInstallation.h"
#include "platform/KnownFolders.h"

#include <array>

namespace korvane::onyx {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// These actions are sent as POST to "/api/v1/onyx/setup/" + action; with connect and inventory
// they are the only actions Perform accepts.
constexpr std::array<std::string_view, 7> kPostActions = {"network-save", "start",        "close",         "revoke",
                                                          "kiosk-pin",    "update-check", "update-approve"};

bool IsPostAction(std::string_view action) {
    for (std::string_view known : kPostActions) {
        if (known == action) return true;
    }
    return false;
}

// The answer of the fleet API as the window reads it.
Json ReadFleetAnswer(const net::TSchoolResponse& response) {
    // An answer cut at the client's limit is refused before parsing, whatever its status.
    if (response.tooLarge) throw SetupError("Odpowiedź SRV jest zbyt długa.");
    const std::optional<Json> answer = TryParseJson(response.body);
    const std::string status = std::to_string(response.status);
    // A body that is not a JSON object is refused even with status 200. With another status and an
    // object, the server's "message" becomes the error, e.g. 403 with {"message":"X"} gives "SRV:
    // X (HTTP 403)."
    if (!answer || !answer->is_object()) throw SetupError("Nieprawidłowa odpowiedź SRV (HTTP " + status + ").");
    if (response.status != 200) {
        std::string message = JsonString(*answer, "message");
        if (message.empty()) message = "Nie wykonano operacji";
        throw SetupError("SRV: " + message + " (HTTP " + status + ").");
    }
    return *answer;
}

// "Bearer " + the token, in a header list that wipes itself.
struct AuthorizedHeaders {
    net::THttpHeaders value;
    explicit AuthorizedHeaders(const SecretText& token) {
        std::string header;
        // 7 is the length of "Bearer ", so the header is built in one allocation, leaving no
        // reallocated copies of the token behind.
        header.reserve(7 + token.Size());
        header.append("Bearer ").append(token.View());
        value.emplace_back("Authorization", std::move(header));
    }
    // Not copyable, so only one list holds the token and the destructor wipes it once.
    AuthorizedHeaders(const AuthorizedHeaders&) = delete;
    AuthorizedHeaders& operator=(const AuthorizedHeaders&) = delete;
    ~AuthorizedHeaders() {
        // Wipes every header text, including the Content-Type that Perform appends later.
        for (auto& [name, text] : value) SecretText(std::move(text)).Clear();
    }
};

// Posts the login and password to the teacher auth endpoint and returns the answer's token. The
// password is cleared from the request as soon as it sits in the wiped JSON body. A non-200,
// oversized or unparseable answer leaves the answer empty, so it fails with the same message as
// wrong credentials.
SecretText Login(net::TSchoolHttpClient& client, const std::string& base, FleetRequest& request) {
    WipedJson credentials(Json::object());
    credentials.value["login"] = request.login;
    SetJsonSecret(credentials.value, "password", request.password.View());
    request.password.Clear();
    const SecretText body(WriteJson(credentials.value));
    net::TSchoolResponse response =
        client.Post(JoinSchoolUrl(base, "/api/v1/auth/teacher"), body.View(), {{"Content-Type", "application/json"}});
    const SecretText answerText(std::move(response.body));
    WipedJson answer(Json::object());
    if (response.status == 200 && !response.tooLarge) {
        if (std::optional<Json> parsed = TryParseJson(answerText.View())) answer.value = std::move(*parsed);
    }
    std::optional<SecretText> token = TakeJsonSecret(answer.value, "token");
    if (!token || token->Empty()) throw SetupError("Nieprawidłowy login lub hasło operatora szkoły.");
    return std::move(*token);
}

void Perform(FleetRequest& request, const FleetSeams& seams, FleetOutcome& outcome) {
    const bool connect = request.action == "connect";
    // The action is checked before anything is sent, so an unknown one makes no request.
    if (!connect && request.action != "inventory" && !IsPostAction(request.action)) {
        throw SetupError("Nieznana operacja tabletów: " + request.action + ".");
    }
    if (connect) {
        const fs::path folder =
            seams.profileFolder.empty() ? platform::GetKnownFolders().temp : seams.profileFolder;
        request.profile = ConfirmSchoolIdentity(request.rspo, request.serverId, seams.post, folder);
        // The profile goes into the outcome at once, so RunFleetRequest can remove it if a later
        // step of connect fails.
        outcome.profile = request.profile;
        const std::optional<Json> record =
            ResolveSchoolInstallation(request.profile, "KorvaneONX", seams.post, seams.client);
        if (!record) {
            throw SetupError(
                "Nie udało się potwierdzić połączenia ze szkołą. Kliknij „Połącz ze szkołą”, aby ponowić.");
        }
        request.base = JsonString(*record, "local_url");
        outcome.schoolText = JsonString(*record, "school_name") + " / RSPO " + JsonString(*record, "rspo") + " / " +
                             request.base;
    }
    // Holds for every action, so a base passed in from an earlier connect is checked again here.
    if (!request.base.starts_with("https://")) throw SetupError("Parowanie wymaga zweryfikowanego HTTPS szkoły.");

    net::TSchoolClientOptions options = seams.client;
    options.connectTimeout = milliseconds(5'000);
    // Update checks get 180 s for the answer, other actions 10 s; every answer is limited to 64
    // KiB.
    const bool slow = request.action == "update-check" || request.action == "update-approve";
    options.responseTimeout = milliseconds(slow ? 180'000 : 10'000);
    options.answerLimit = 65'536;
    net::TSchoolHttpClient client(request.base, request.profile, options);
    // Only connect logs in; other actions reuse the token passed in the request.
    if (connect) request.token = Login(client, request.base, request);

    AuthorizedHeaders headers(request.token);
    net::TSchoolResponse response;
    if (connect || request.action == "inventory") {
        response = client.Get(JoinSchoolUrl(request.base, "/api/v1/onyx/setup/inventory"), headers.value);
    } else {
        std::string body = request.payload;
        // For kiosk-pin the payload is ignored and the body is {"config": record built from the
        // PIN}; the PIN is cleared once the record holds it.
        if (request.action == "kiosk-pin") {
            Json config = Json::object();
            config["config"] = BuildKioskPinRecord(request.pin.View());
            request.pin.Clear();
            body = WriteJson(config);
        }
        headers.value.emplace_back("Content-Type", "application/json");
        response = client.Post(JoinSchoolUrl(request.base, "/api/v1/onyx/setup/" + request.action), body,
                               headers.value);
    }
    outcome.answer = ReadFleetAnswer(response);
    // The token moves into the outcome, so the caller gets back the one it passed, or the new one
    // after connect.
    outcome.token = std::move(request.token);
    outcome.base = request.base;
    outcome.profile = request.profile;
}

}  // namespace

FleetOutcome RunFleetRequest(FleetRequest request, const FleetSeams& seams) {
    FleetOutcome outcome;
    try {
        Perform(request, seams, outcome);
    } catch (const std::exception& error) {
        outcome.error = error.what();
        outcome.answer = Json::object();
    }
    if (outcome.error && request.action == "connect") {
        // A failed connect leaves no profile and brings no token.
        std::error_code ec;
        // The removal's error is ignored; the profile is dropped from the outcome either way.
        if (!outcome.profile.empty()) fs::remove(outcome.profile, ec);
        outcome.profile.clear();
        outcome.token.Clear();
    }
    return outcome;
}

// Device numbers come first, then observed names. Duplicates are kept. Non-object entries,
// non-integer numbers and names that do not match are skipped.
std::vector<int> ReservedNumbers(const Json& fleet) {
    std::vector<int> numbers;
    if (!fleet.is_object()) return numbers;
    if (auto devices = fleet.find("devices"); devices != fleet.end() && devices->is_array()) {
        for (const Json& device : *devices) {
            auto number = device.is_object() ? device.find("number") : device.end();
            if (device.is_object() && number != device.end() && number->is_number_integer()) {
                const std::int64_t n = number->get<std::int64_t>();
                if (n >= 1 && n <= 99) numbers.push_back(static_cast<int>(n));
            }
        }
    }
    // Leading zeros are allowed, so "ONYX-007" reserves 7, while "onyx-0", "onyx-100" or "onyx-7a"
    // reserve nothing.
    static const Regex observedName("^onyx-(0*[1-9][0-9]?)\\z", Regex::IgnoreCase);
    if (auto observed = fleet.find("observed_devices"); observed != fleet.end() && observed->is_array()) {
        for (const Json& device : *observed) {
            if (!device.is_object()) continue;
            const auto match = observedName.Search(JsonString(device, "name"));
            // The group holds at most two digits after its zeros, so stoi gets 1 to 99.
            if (match) numbers.push_back(std::stoi((*match)[1]));
        }
    }
    return numbers;
}

}  // namespace korvane::onyx
