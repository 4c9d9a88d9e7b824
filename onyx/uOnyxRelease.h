#pragma once
// Admission of the tablet app's release: the school's release set, the
// KorvaneONX entry and its Android version code, the central server's
// confirmation that this APK fits the school's server build, and the
// size-bounded download of the APK into the verified cache. The result is
// the ONX offer that the BOOXDrop transfer sends.
#include "common/Errors.h"
#include "common/Json.h"
#include "modules/Downloads/KorvaneNetwork.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::onyx {

// The fixed Android application id of the tablet app.
inline constexpr std::string_view kOnyxPackage = "pl.korvane.onyx.app";

inline constexpr std::int64_t kOnyxMaxApkSize = 157'286'400;  // 150 MiB
inline constexpr std::size_t kOnyxMaxReleaseJson = 1'048'576;
inline constexpr std::size_t kOnyxMaxProof = 16'384;
// The largest version code Android accepts; the inverse never reads beyond it.
inline constexpr std::int64_t kOnyxMaxVersionCode = 2'100'000'000;

inline constexpr std::string_view kApkTooLarge = "APK przekracza rozmiar wydania.";
inline constexpr std::string_view kReleaseJsonTooLarge = "Wykaz wydania jest zbyt duży.";
inline constexpr std::string_view kProofInvalid = "Nieprawidłowa odpowiedź kontroli VPS.";

// A refused admission whose code tells the caller what kind of refusal it is:
// "update_release_changed", "update_release_unavailable",
// "update_vps_not_ready", "update_vps_unavailable".
class EOnyxUpdateAdmission : public SetupErrorKind<EOnyxUpdateAdmission> {
public:
    EOnyxUpdateAdmission(std::string code, const std::string& message) : SetupErrorKind(message), Code(std::move(code)) {}
    const char* Kind() const noexcept override { return "EOnyxUpdateAdmission"; }
    std::string Code;
};

// Where the release files and the installer API are. Production uses the
// central platform host; tests point both at what they serve.
struct OnyxCentral {
    KorvaneNetwork& network;
    std::string downloadsBase;  // "https://" + host + "/downloads", no trailing slash
    std::string installerApi;   // "https://" + host + "/installer_api.php"
};

// "https://" + the central platform host + "/downloads".
std::string OnyxDownloadsBase();
std::string OnyxInstallerApiUrl();

// The Android version code of version a.b.c and build n:
// (a*1,000,000 + b*1,000 + c + 100) * 10,000 + n. Nothing when the version is
// malformed, b or c is above 999 (the code would name another version), n is
// not 1 to 9999, or the code would not fit a signed 64-bit number (no
// arithmetic ever wraps).
std::optional<std::int64_t> OnyxVersionCode(std::string_view version, std::int64_t build);

// The build a version code carries for a version, 0 when they do not fit.
std::int64_t OnyxBuildFromVersionCode(std::string_view version, std::int64_t versionCode);

// The admitted ONX offer of the school's release version.
Json ReadOnyxRelease(OnyxCentral& central, std::string_view version);

// Passes when the central server confirms the offer; EOnyxUpdateAdmission or
// SetupError otherwise.
void CheckVpsCompatibility(OnyxCentral& central, const Json& offer, bool allowRefresh);

// The offer reconciled with the release snapshot of the school's server build.
Json RefreshOnyxRequirements(OnyxCentral& central, const Json& offer);

// The full path of the verified APK in the cache folder.
std::filesystem::path DownloadOnyxApk(OnyxCentral& central, const Json& offer, const std::filesystem::path& cacheFolder);

}  // namespace korvane::onyx
