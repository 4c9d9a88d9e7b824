#pragma once
// The station installer's client of the school server: the prepared
// profile, the room list, signed room assignments through the pending write
// journal, and the room camera through the device client.
#include "common/Json.h"
#include "net/uSrvClientTls.h"
#include "platform/Clock.h"
#include "sal/uSchoolWriteJournal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::sal {

inline constexpr std::string_view kSalProfileInvalid = "Nieprawidłowy profil SAL przygotowany w ADM.";
inline constexpr std::string_view kSalDirectHttpsRequired = "Wymagane bezpośrednie HTTPS szkolnego SRV.";
inline constexpr std::string_view kSalServerAnswerTooLarge = "Odpowiedź serwera SAL jest zbyt duża.";
inline constexpr std::string_view kSalServerAnswerInvalid = "Nieprawidłowa odpowiedź SRV.";
inline constexpr std::string_view kSalOperationFailed = "Nie wykonano operacji SAL.";
inline constexpr std::string_view kSalOtherSchool = "Odpowiedział inny serwer szkoły.";
inline constexpr std::string_view kSalNoCamera = "Do tej sali nie przypisano aktywnej kamery.";
inline constexpr std::string_view kSalWindowSchema = "117";
inline constexpr std::size_t kSalServerAnswerLimit = 2097152;  // characters

// A whole decimal number, sign allowed, nothing else around it.
std::optional<std::int64_t> ParseInteger(std::string_view text);

struct TSetupSalOptions {
    platform::Clock* clock = nullptr;
    std::function<void(std::int64_t serverId)> startProbe;  // empty: the pinned client's own
    std::filesystem::path journalFolder;                     // empty: the user's pending-school folder
    std::filesystem::path cameraFolder;                      // empty: APPDATA/KORVANE/sal-install
    std::function<void(const std::string& line)> log;
};

class TSetupSalClient {
public:
    explicit TSetupSalClient(const std::filesystem::path& profile, TSetupSalOptions options = {});

    Json Rooms();
    Json Assign(std::int64_t room, std::int64_t previousRoom);
    Json Camera();
    std::int64_t ServerId() const { return FServerId; }

private:
    Json Send(const std::string& path, const Json& request);
    Json SendSigned(Json request);

    std::unique_ptr<net::TSchoolHttpClient> FHttp;
    std::string FUrl;
    std::filesystem::path FIni;
    std::int64_t FServerId = 0;
    TSetupSalOptions FOptions;
};

}  // namespace korvane::sal
