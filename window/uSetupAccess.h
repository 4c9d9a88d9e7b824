#pragma once
// School key, the central installer API's key resolution and inspection, and
// the two local shortcuts that ask a worker instead of the central platform.
#include "backend/uInstallerCodes.h"
#include "backend/uSetupAnswer.h"
#include "common/SecretText.h"
#include "window/uSetupAnswers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kPasteSetupKey = "Wklej klucz SETUP otrzymany w wiadomości e-mail.";

// Every "-" and blank removed, the rest upper-cased.
std::string NormaliseSchoolKey(std::string_view key);
// 25 upper-case letters and digits, or 40 upper-case hexadecimal digits.
bool IsSchoolKey(std::string_view normalisedKey);
// The normalised key; throws SetupError(kPasteSetupKey) when it is no key.
std::string CheckSchoolKey(std::string_view key);

// One POST of a JSON body to "/installer_api.php" on the central host.
struct InstallerApiReply {
    long status = 0;
    std::string body;       // raw UTF-8
    bool tooLarge = false;  // the answer broke the transport's bounds
};
// Throws SetupError with the HTTP library's text when no answer came.
using InstallerApiTransport = std::function<InstallerApiReply(std::string_view jsonBody)>;

inline constexpr std::size_t kInstallerApiBodyLimit = 65536;  // characters

// The real transport: HTTPS to the central platform host, connection 5 s,
// answer 30 s, no redirects, body bounded by kInstallerApiBodyLimit (a
// longer answer comes back marked tooLarge).
InstallerApiReply PostInstallerApi(std::string_view jsonBody);

// A worker run of an operation selector ("@inspect-local" or
// "@inspect-resume") with the raw key, channel "stable" and the credentials.
using AccessWorkerRun = std::function<InstallAnswer(std::string_view selector, const SecretText& key,
                                                    const SecretText& credentialsJson)>;

// What ResolveAccess reaches outside; an empty member takes the real one.
struct AccessSeams {
    InstallerApiTransport post;                 // PostInstallerApi
    AccessWorkerRun runWorker;                  // RunInstallationWorker
    std::function<bool()> schoolContextExists;  // %ProgramData%\KorvaneSETUP\bootstrap\school.dpapi
};

// Returns the answer (the central answer, or a shortcut's result), parsed,
// or throws SetupError with the message to show. `credentialsJson` empty:
// "resolve", else "inspect" with `auth`. Blocks; run it on a background task.
TAccessAnswer ResolveAccess(const SecretText& key, const SecretText& credentialsJson, const AccessSeams& seams = {});

// Key resolution (no credentials) with its further checks: returns the
// answer, whose authentication mode is "first" or "teacher" and installation
// mode "first_install", "resume" or "components"; throws SetupError otherwise.
TAccessAnswer ResolveSchoolKey(const SecretText& key, const AccessSeams& seams = {});

}  // namespace korvane
