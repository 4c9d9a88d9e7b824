/*
 * Talks to the school server for the station installer. The constructor checks the profile and
 * builds the HTTP client. Send posts JSON and accepts only a bounded JSON object from the
 * configured server id. SendSigned adds the station identity and a signature before calling Send.
 * Rooms, Assign and Camera are the public requests: Assign routes its signed request through
 * RunJournaledWrite, so a retried assignment keeps its request id, while Camera goes through a
 * separate TSalClient built from the same profile.
 */
#include "sal/uSetupSalClient.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "net/uProfileIni.h"
#include "net/uSetupHttpUrl.h"
#include "platform/KnownFolders.h"
#include "sal/uKorvaneCanonicalJson.h"
#include "sal/uSalClient.h"
#include "sal/uSalIdentity.h"

#include <charconv>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;

std::int64_t ServerIdOf(const Json& answer) {
    auto found = answer.find("server_id");
    // Returns 0 for a missing, non-integer or too large id. Because the constructor requires
    // FServerId above 0, such an answer never matches in Send.
    if (found == answer.end() || !found->is_number_integer()) return 0;
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX) return 0;
    return found->get<std::int64_t>();
}

}  // namespace

std::optional<std::int64_t> ParseInteger(std::string_view text) {
    std::int64_t value = 0;
    // from_chars accepts a leading minus but no space or plus. Empty text, overflow or any
    // trailing character, such as "12 ", gives nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

TSetupSalClient::TSetupSalClient(const fs::path& profile, TSetupSalOptions options)
    : FIni(profile), FOptions(std::move(options)) {
    // A missing or unparsable id becomes 0 and is refused below.
    FServerId = ParseInteger(net::ReadIniValue(profile, "srv", "server_id").value_or("")).value_or(0);
    FUrl = net::ReadIniValue(profile, "srv", "url").value_or("");
    while (!FUrl.empty() && FUrl.back() == '/') FUrl.pop_back();
    // Anything but exactly 117 refuses the profile, including a missing or non-numeric value.
    if (ParseInteger(net::ReadIniValue(profile, "sal_install", "schema").value_or("")) != 117) {
        throw SetupError(std::string(kSalProfileInvalid));
    }
    // Only the school server itself: no user, no path, no query, no fragment.
    const auto url = net::SplitHttpUrl(FUrl);
    // Trailing slashes were stripped above, so the path is normally empty. Without them, FUrl +
    // path in Send would produce a doubled slash.
    if (!url || url->scheme != "https" || FServerId <= 0 || (url->path != "/" && !url->path.empty()) || url->query ||
        FUrl.find_first_of("@#?") != std::string::npos) {
        throw SetupError(std::string(kSalDirectHttpsRequired));
    }
    net::TSchoolClientOptions http;
    http.connectTimeout = std::chrono::milliseconds(5000);
    http.responseTimeout = std::chrono::milliseconds(20000);
    http.answerLimit = kSalServerAnswerLimit;
    http.startProbe = FOptions.startProbe;
    FHttp = std::make_unique<net::TSchoolHttpClient>(FUrl, profile, http);
}

Json TSetupSalClient::Send(const std::string& path, const Json& request) {
    const net::TSchoolResponse response =
        FHttp->Post(FUrl + path, WriteJson(request), {{"Content-Type", "application/json"}});
    // The answer is refused if the HTTP client reports it too large, or if the body's UTF-16
    // length exceeds kSalServerAnswerLimit.
    if (response.tooLarge || Utf16Length(response.body) > kSalServerAnswerLimit) {
        throw SetupError(std::string(kSalServerAnswerTooLarge));
    }
    const auto answer = TryParseJson(response.body);
    // Parsed before the status check so that an error answer's "message" can be shown. A non-200
    // answer that is not a JSON object reports an invalid answer instead.
    if (!answer || !answer->is_object()) throw SetupError(std::string(kSalServerAnswerInvalid));
    if (response.status != 200) {
        const std::string message = JsonString(*answer, "message");
        throw SetupError(message.empty() ? std::string(kSalOperationFailed) : message);
    }
    // Every successful answer must name the profile's server id.
    if (ServerIdOf(*answer) != FServerId) throw SetupError(std::string(kSalOtherSchool));
    return *answer;
}

Json TSetupSalClient::SendSigned(Json request) {
    const TSalIdentity identity(StationFolder(), true, false);
    request["server_id"] = FServerId;
    request["device_id"] = identity.Id();
    request["public_key"] = identity.PublicKey();
    // The journal's id goes out in the GUID form, as the last member.
    if (auto id = request.find("request_id"); id != request.end() && id->is_string() && Utf16Length(id->get<std::string>()) == 32) {
        const std::string plain = id->get<std::string>();
        request.erase("request_id");
        request["request_id"] = plain.substr(0, 8) + "-" + plain.substr(8, 4) + "-" + plain.substr(12, 4) + "-" +
                                plain.substr(16, 4) + "-" + plain.substr(20);
    }
    // The digest is taken after the rewrite, so the signature covers the request exactly as sent.
    const std::string signature = identity.Sign(InstallStatement(identity.Id(), FServerId, RequestDigest(request)));
    return Send("/api/v1/sal/install", Json{{"request", request}, {"signature", signature}});
}

Json TSetupSalClient::Rooms() {
    std::error_code ignored;
    if (fs::exists(StationFolder() / kDeviceIdFile, ignored)) {
        // A fresh request id is used each time: reading rooms goes through no journal.
        return SendSigned(Json{{"action", "rooms"}, {"request_id", NewRequestId()}});
    }
    // A computer without a station identity can still see the rooms.
    return Send("/api/v1/sal/install/status", Json::object());
}

Json TSetupSalClient::Assign(std::int64_t room, std::int64_t previousRoom) {
    const Json request{{"action", "assign"}, {"room_id", room}, {"previous_room_id", previousRoom}};
    TJournalOptions journal;
    journal.folder = FOptions.journalFolder;
    journal.log = FOptions.log;
    // The journal key hashes this scope together with the request before request_id is added. So
    // the same room and previous room, from the same profile and server, reuse one id until a send
    // succeeds. SendSigned then sends that 32-digit id in GUID form.
    return RunJournaledWrite(FIni.string() + "/sal-install/" + std::to_string(FServerId), request,
                             [this](Json signed_) { return SendSigned(std::move(signed_)); }, journal);
}

Json TSetupSalClient::Camera() {
    TSalClientOptions device;
    device.clock = FOptions.clock;
    device.startProbe = FOptions.startProbe;
    device.log = FOptions.log;
    const fs::path folder = FOptions.cameraFolder.empty()
                                ? platform::GetKnownFolders().roamingAppData / "KORVANE" / "sal-install"
                                : FOptions.cameraFolder;
    TSalClient client(FIni, folder, true, true, device);
    const Json options = client.Command(Json{{"action", "media.options"}, {"room_only", true}});
    const auto items = options.find("items");
    // Only the first listed camera is used; an empty or missing list means the room has no camera.
    if (items == options.end() || !items->is_array() || items->empty()) throw SetupError(std::string(kSalNoCamera));
    const Json& first = (*items)[0];
    if (!first.is_object() || !first.contains("id") || !first["id"].is_number_integer()) {
        throw SetupError(std::string(kSalServerAnswerInvalid));
    }
    return client.Command(Json{{"action", "camera.frame"}, {"id", first["id"]}});
}

}  // namespace korvane::sal
