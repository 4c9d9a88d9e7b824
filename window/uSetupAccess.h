#pragma once
// School key, the central installer API's key resolution and inspection, and
// the two local shortcuts that ask a worker instead of the central platform.
#include "common/Json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kPasteSetupKey = "Wklej klucz SETUP otrzymany w wiadomości e-mail.";
inline constexpr std::string_view kTeacherAuthRequiredCode = "INSTALL_TEACHER_AUTH_REQUIRED";

// Every "-" and blank removed, the rest upper-cased.
std::string NormaliseSchoolKey(std::string_view key);
// 25 upper-case letters and digits, or 40 upper-case hexadecimal digits.
bool IsSchoolKey(std::string_view normalisedKey);
// The normalised key; throws SetupError(kPasteSetupKey) when it is no key.
std::string CheckSchoolKey(std::string_view key);

// The Polish message for an installer API code (also a failed run's
// api_code); any other or empty code gives `fallback`.
std::string TranslateInstallerCode(std::string_view code, std::string_view fallback);

// The school's server id from the answer's `servers`: the id of the only
// element that counts (aktywny 1, or no aktywny and local_server true), at
// least 1; 0 when none or several count or an element is not an object.
std::int64_t SchoolServerId(const Json& answer);

// One POST of a JSON body to "/installer_api.php" on the central host.
struct InstallerApiReply {
    long status = 0;
    std::string body;       // raw UTF-8
    bool tooLarge = false;  // the answer broke the transport's bounds
};
// Throws SetupError with the HTTP library's text when no answer came.
using InstallerApiTransport = std::function<InstallerApiReply(const std::string& jsonBody)>;

inline constexpr std::size_t kInstallerApiBodyLimit = 65536;  // characters

// The real transport: HTTPS to the central platform host, connection 5 s,
// answer 30 s, no redirects, body bounded by kInstallerApiBodyLimit (a
// longer answer comes back marked tooLarge).
InstallerApiReply PostInstallerApi(const std::string& jsonBody);

// A worker run of an operation selector ("@inspect-local" or
// "@inspect-resume") with the raw key, channel "stable" and the credentials;
// returns the answer JSON text.
using AccessWorkerRun = std::function<std::string(std::string_view selector, std::string_view key,
                                                  std::string_view credentialsJson)>;

// What ResolveAccess reaches outside; an empty member takes the real one.
struct AccessSeams {
    InstallerApiTransport post;                 // PostInstallerApi
    AccessWorkerRun runWorker;                  // RunInstallationWorker
    std::function<bool()> schoolContextExists;  // %ProgramData%\KorvaneSETUP\bootstrap\school.dpapi
};

// Returns the answer JSON text (the central answer, or a shortcut's result)
// or throws SetupError with the message to show. `credentialsJson` empty:
// "resolve", else "inspect" with `auth`. Blocks; run it on a background task.
std::string ResolveAccess(std::string_view key, std::string_view credentialsJson,
                          const AccessSeams& seams = {});

// Key resolution (no credentials) with its further checks: returns the
// answer object, whose authentication_mode is "first" or "teacher" and
// installation_mode "first_install", "resume" or "components"; throws
// SetupError otherwise.
Json ResolveSchoolKey(std::string_view key, const AccessSeams& seams = {});

}  // namespace korvane
