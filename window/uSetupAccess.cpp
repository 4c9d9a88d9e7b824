/*
 * Checks a school key and finds out who may install. ResolveAccess parses optional credentials,
 * then either runs a local worker shortcut or posts to the central installer API, and turns the
 * JSON reply into a TAccessAnswer or a SetupError. AccessSeams lets each outside call (post,
 * worker run, school-context check) be replaced, and an empty member falls back to the real
 * function. ResolveSchoolKey wraps ResolveAccess without credentials and checks the modes it
 * returns.
 */
#include "window/uSetupAccess.h"

#include "backend/uSetupOperations.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uHttpExchange.h"
#include "net/uSetupHttpErrors.h"
#include "platform/KnownFolders.h"
#include "worker/uSetupInstallRun.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidVpsAnswer = "Nieprawidłowa odpowiedź VPS.";
constexpr std::string_view kCodeNotConfirmed = "Kod nie został potwierdzony.";
constexpr std::string_view kKeyResolutionUnsupported = "Serwer centralny nie obsługuje jeszcze rozpoznawania klucza.";
constexpr std::string_view kInvalidCredentials = "Nieprawidłowe dane logowania.";

constexpr std::chrono::milliseconds kApiConnect{5000};
constexpr std::chrono::milliseconds kApiAnswer{30000};

// The messages of one worker shortcut.
struct Shortcut {
    std::string_view selector;
    std::string_view noAnswer;
    std::string_view notConfirmed;
};

constexpr Shortcut kInspectLocal{op::InspectLocal, "Nie otrzymano potwierdzenia lokalnej instalacji.",
                                 "Nie potwierdzono lokalnej instalacji."};
constexpr Shortcut kInspectResume{op::InspectResume, "Nie otrzymano stanu zapisanej instalacji.",
                                  "Nie potwierdzono zapisanej instalacji."};

// symlink_status does not follow links, so a symlink at that path counts as absent; a failed
// status query also gives false.
bool SchoolContextExists() {
    fs::path context = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap" / "school.dpapi";
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(context, error));
}

InstallAnswer RunWorkerShortcut(std::string_view selector, const SecretText& key, const SecretText& credentialsJson) {
    // Sends the selector as the operation, with channel "stable" and an empty second argument.
    return RunInstallationWorker({key.Clone(), "stable", 0, std::string(selector), credentialsJson.Clone()}, {});
}

TAccessAnswer RunShortcut(const Shortcut& shortcut, const AccessSeams& seams, const SecretText& key,
                          const SecretText& credentialsJson) {
    const InstallAnswer answer = seams.runWorker ? seams.runWorker(shortcut.selector, key, credentialsJson)
                                                 : RunWorkerShortcut(shortcut.selector, key, credentialsJson);
    // A failed worker run with no message of its own falls back to the shortcut's fixed text.
    if (!answer.result.Ok()) {
        const std::string& error = answer.result.Error().message;
        throw SetupError(error.empty() ? std::string(shortcut.notConfirmed) : error);
    }
    if (!answer.result.Value().is_object()) throw SetupError(std::string(shortcut.noAnswer));
    return ParseAccessAnswer(answer.result.Value());
}

}  // namespace

// Example: "abcd-efgh 1234" becomes "ABCDEFGH1234".
std::string NormaliseSchoolKey(std::string_view key) {
    std::string compact;
    for (char c : key)
        if (c != '-' && c != ' ') compact.push_back(c);
    return AsciiUpper(compact);
}

bool IsSchoolKey(std::string_view normalisedKey) {
    // Static, so the pattern is built once; the key must already be normalised, because lower-case
    // hex does not match.
    static const Regex kPattern("^(?:[A-Z0-9]{25}|[A-F0-9]{40})$");
    return kPattern.Matches(normalisedKey);
}

std::string CheckSchoolKey(std::string_view key) {
    std::string normalised = NormaliseSchoolKey(key);
    if (!IsSchoolKey(normalised)) throw SetupError(std::string(kPasteSetupKey));
    return normalised;
}

InstallerApiReply PostInstallerApi(std::string_view jsonBody) {
    net::HttpExchange exchange;
    exchange.url = "https://" + std::string(net::CentralPlatformHost()) + "/installer_api.php";
    exchange.method = "POST";
    exchange.body = jsonBody;
    exchange.headers = {"Content-Type: application/json", "Accept: application/json"};
    exchange.useProxy = true;
    exchange.connectTimeout = kApiConnect;
    // The whole exchange is bounded at connect plus answer, 35 s.
    exchange.totalTimeout = kApiConnect + kApiAnswer;
    net::HttpBodyLimit limit;
    limit.characters = kInstallerApiBodyLimit;
    // The byte bound allows three UTF-8 bytes per character, the most a character of the basic
    // plane takes.
    limit.bytes = 3 * kInstallerApiBodyLimit;

    net::HttpFetched fetched = net::FetchHttp(exchange, net::LoadNetConfig(), limit);
    InstallerApiReply reply;
    reply.status = fetched.head.status;
    reply.body = std::move(fetched.body);
    reply.tooLarge = fetched.tooLarge || fetched.outcome.end == net::HttpExchangeEnd::HeaderTooLarge;
    // A too-large answer is returned rather than thrown, so ResolveAccess refuses it with its own
    // message; any other incomplete exchange throws the transport's text.
    if (reply.tooLarge || fetched.outcome.end == net::HttpExchangeEnd::Complete) return reply;
    throw SetupError(net::TransportFailureMessage(fetched.outcome.curlCode));
}

TAccessAnswer ResolveAccess(const SecretText& key, const SecretText& credentialsJson, const AccessSeams& seams) {
    const std::string code = CheckSchoolKey(key.View());
    WipedJson credentials;
    if (!credentialsJson.Empty()) {
        auto parsed = TryParseJson(credentialsJson.View());
        // Credentials that are not a JSON object are refused, and a parsed non-object is cleansed
        // before the throw.
        if (!parsed || !parsed->is_object()) {
            if (parsed) CleanseJson(*parsed);
            throw SetupError(std::string(kInvalidCredentials));
        }
        credentials.value = std::move(*parsed);
    }
    const bool given = !credentialsJson.Empty();
    const bool teacher = given && JsonString(credentials.value, "mode") == "teacher";
    auto contextExists = [&] { return seams.schoolContextExists ? seams.schoolContextExists() : SchoolContextExists(); };

    // Teachers on the school server are checked by the server itself: the
    // central platform never sees their password then.
    if (teacher && contextExists()) return RunShortcut(kInspectLocal, seams, key, credentialsJson);

    WipedJson request;
    request.value = Json::object();
    // Without credentials the request resolves the key; with them it inspects, and the credentials
    // go along as `auth`.
    request.value["action"] = given ? "inspect" : "resolve";
    request.value["code"] = code;
    if (given) request.value["auth"] = credentials.value;
    const SecretText body(WriteJson(request.value));
    const InstallerApiReply reply = seams.post ? seams.post(body.View()) : PostInstallerApi(body.View());

    // The length is checked again in UTF-16 units, since an injected transport need not keep the
    // bound.
    if (reply.tooLarge || Utf16Length(reply.body) > kInstallerApiBodyLimit)
        throw SetupError(std::string(kInvalidVpsAnswer));
    auto answer = TryParseJson(reply.body);
    if (!answer || !answer->is_object())
        throw SetupError("VPS nie zwrócił poprawnej odpowiedzi (HTTP " + std::to_string(reply.status) + ").");

    const std::string apiCode = JsonString(*answer, "code");
    // A 401 with the teacher-authentication code is an answer to show, so it is parsed rather than
    // thrown.
    if (reply.status == 401 && apiCode == kTeacherAuthRequiredCode) return ParseAccessAnswer(*answer);
    if (reply.status == 200 && JsonIsTrue(*answer, "ok")) {
        // The context is checked again: a teacher whose school context exists by now goes to the
        // local worker instead of the central answer.
        if (teacher && contextExists()) return RunShortcut(kInspectLocal, seams, key, credentialsJson);
        // An inspection that reports resume mode is passed to the resume shortcut, which reads the
        // saved installation's state.
        if (given && JsonString(*answer, "installation_mode") == "resume")
            return RunShortcut(kInspectResume, seams, key, credentialsJson);
        return ParseAccessAnswer(*answer);
    }
    std::string error = JsonString(*answer, "error");
    // Any other status, or "ok" not true, becomes an error translated from the API code, with the
    // API's error text or a default message as fallback.
    throw SetupError(TranslateInstallerCode(apiCode, error.empty() ? kCodeNotConfirmed : std::string_view(error)));
}

TAccessAnswer ResolveSchoolKey(const SecretText& key, const AccessSeams& seams) {
    // Empty credentials make ResolveAccess send "resolve".
    TAccessAnswer answer = ResolveAccess(key, {}, seams);
    // Only these mode pairs are accepted; otherwise it throws the answer's error, or a fixed
    // message when the answer has none.
    const bool known = (answer.authenticationMode == "first" || answer.authenticationMode == "teacher") &&
                       (answer.installationMode == "first_install" || answer.installationMode == "resume" ||
                        answer.installationMode == "components");
    if (known) return answer;
    throw SetupError(answer.error.empty() ? std::string(kKeyResolutionUnsupported) : answer.error);
}

}  // namespace korvane
