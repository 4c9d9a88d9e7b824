#pragma once
// Putting the tablet app on a tablet through BOOXDrop, the file-transfer page
// a BOOX tablet serves on the school Wi-Fi (plain HTTP): the address rule, the
// admitted APK prepared in the per-user cache, the upload into the tablet's
// "Download" folder, and the read-back compared by SHA-256.
#include "onyx/uOnyxRelease.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::onyx {

inline constexpr int kBooxDropDefaultPort = 8085;

// A progress text for the window's status line.
using OnyxProgress = std::function<void(const std::string&)>;

// "http://" + a private dotted IPv4 address + ":" + port. A bare last byte
// (1 to 254) is completed from the reference URL's first three bytes.
// Throws SetupError with the message for the operator.
std::string NormalizeBooxDropAddress(std::string_view typed, std::string_view reference);

// The APK cache of the current user: LOCALAPPDATA/KorvaneSETUP/tablets.
std::filesystem::path OnyxTabletsCache();

// The verified APK of the version, copied as "KorvaneONX.apk" beside its
// cache file; returns that copy.
std::filesystem::path PrepareOnyxApk(OnyxCentral& central, std::string_view version, const OnyxProgress& progress,
                                     const std::filesystem::path& tabletsCache);

// The tablet's path of the uploaded APK in an answer of its "Download" media
// list: the first entry whose last path part (after "/" or "\") is
// "KorvaneONX.apk", letter case ignored. Throws SetupError for an answer
// without the list or without the file.
std::string FindBooxDropUpload(const Json& answer);

// Uploads the APK, finds it in the tablet's media list and reads it back.
void SendApkToBooxDrop(std::string_view address, const std::filesystem::path& apk, const OnyxProgress& progress);

// Prepare and send: nothing on success, else the text for the status line.
std::optional<std::string> RunOnyxTransfer(OnyxCentral& central, std::string_view version, std::string_view address,
                                           const std::filesystem::path& tabletsCache, const OnyxProgress& progress);

}  // namespace korvane::onyx
