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
constexpr std::string_view kNoCentralAnswer = "Nie otrzymano odpowiedzi serwera centralnego.";
constexpr std::string_view kKeyResolutionUnsupported = "Serwer centralny nie obsługuje jeszcze rozpoznawania klucza.";
constexpr std::string_view kInvalidCredentials = "Nieprawidłowe dane logowania.";

constexpr std::chrono::milliseconds kApiConnect{5000};
constexpr std::chrono::milliseconds kApiAnswer{30000};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kInstallerCodes{{
    {"INSTALL_TEACHER_AUTH_INVALID",
     "Nie udało się zalogować na konto nauczyciela w tej szkole. Sprawdź login i hasło nauczyciela. Konto musi być "
     "aktywne i należeć do wybranej szkoły."},
    {kTeacherAuthRequiredCode,
     "Podaj login i hasło nauczyciela. Użyj loginu nauczyciela, a nie adresu e-mail szkoły ani PIN-u instalatora."},
    {"INSTALL_AUTH_INVALID",
     "Nie potwierdzono adresu e-mail szkoły i PIN-u instalatora. Sprawdź oba pola i ponów logowanie."},
    {"INSTALL_AUTH_REQUIRED", "Podaj klucz szkoły, aktualny adres e-mail szkoły i PIN instalatora."},
    {"INSTALL_UPGRADE_AUTH_INVALID",
     "Nieprawidłowy RSPO lub hasło szkoły/serwisowe QXV. Aktualizacja nie została rozpoczęta. Popraw dane i ponów "
     "aktualizację."},
    {"INSTALL_UPGRADE_AUTH_REQUIRED",
     "Podaj RSPO oraz hasło szkoły lub hasło serwisowe QXV. Uprawniony administrator może zatwierdzić aktualizację "
     "własnym kontem."},
    {"SRV_UNAVAILABLE",
     "Serwer szkoły jest niedostępny. Nie można teraz sprawdzić konta nauczyciela. Sprawdź, czy serwer szkoły działa, "
     "i ponów logowanie."},
    {"SRV_RESPONSE",
     "Serwer szkoły nie potwierdził konta nauczyciela. Ponów logowanie; jeśli błąd się powtarza, zgłoś go "
     "administratorowi szkoły."},
}};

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

bool SchoolContextExists() {
    fs::path context = platform::GetKnownFolders().programData / "KorvaneSETUP" / "bootstrap" / "school.dpapi";
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(context, error));
}

std::string RunWorkerShortcut(std::string_view selector, std::string_view key, std::string_view credentialsJson) {
    InstallationCallbacks callbacks;
    callbacks.translate = [](const std::string& error, const std::string& apiCode) {
        return TranslateInstallerCode(apiCode, error);
    };
    return RunInstallationWorker(key, "stable", selector, credentialsJson, 0, callbacks);
}

std::string RunShortcut(const Shortcut& shortcut, const AccessSeams& seams, std::string_view key,
                        std::string_view credentialsJson) {
    std::string text = seams.runWorker ? seams.runWorker(shortcut.selector, key, credentialsJson)
                                       : RunWorkerShortcut(shortcut.selector, key, credentialsJson);
    auto answer = TryParseJson(text);
    if (!answer || !answer->is_object()) throw SetupError(std::string(shortcut.noAnswer));
    if (!JsonIsTrue(*answer, "ok")) {
        std::string error = JsonString(*answer, "error");
        throw SetupError(error.empty() ? std::string(shortcut.notConfirmed) : error);
    }
    auto result = answer->find("result");
    return WriteJson(result == answer->end() ? Json() : *result);
}

// A member compared as a whole number: a JSON integer, or a text of digits.
std::optional<std::int64_t> WholeNumber(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (number == static_cast<double>(static_cast<std::int64_t>(number))) return static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    if (value.is_string()) {
        static const Regex kDigits("^-?[0-9]{1,18}$");
        const std::string& text = value.get_ref<const std::string&>();
        if (kDigits.Matches(text)) return std::stoll(text);
    }
    return std::nullopt;
}

}  // namespace

std::string NormaliseSchoolKey(std::string_view key) {
    std::string compact;
    for (char c : key)
        if (c != '-' && c != ' ') compact.push_back(c);
    return AsciiUpper(compact);
}

bool IsSchoolKey(std::string_view normalisedKey) {
    static const Regex kPattern("^(?:[A-Z0-9]{25}|[A-F0-9]{40})$");
    return kPattern.Matches(normalisedKey);
}

std::string CheckSchoolKey(std::string_view key) {
    std::string normalised = NormaliseSchoolKey(key);
    if (!IsSchoolKey(normalised)) throw SetupError(std::string(kPasteSetupKey));
    return normalised;
}

std::string TranslateInstallerCode(std::string_view code, std::string_view fallback) {
    for (const auto& [known, message] : kInstallerCodes)
        if (code == known) return std::string(message);
    return std::string(fallback);
}

std::int64_t SchoolServerId(const Json& answer) {
    if (!answer.is_object()) return 0;
    auto servers = answer.find("servers");
    if (servers == answer.end() || !servers->is_array()) return 0;
    const bool localServer = JsonIsTrue(answer, "local_server");
    int counting = 0;
    std::optional<std::int64_t> id;
    for (const Json& server : *servers) {
        if (!server.is_object()) return 0;
        auto active = server.find("aktywny");
        bool counts = active == server.end() || active->is_null() ? localServer : WholeNumber(*active) == 1;
        if (!counts) continue;
        ++counting;
        auto value = server.find("id");
        id = value == server.end() ? std::nullopt : WholeNumber(*value);
    }
    if (counting != 1 || !id || *id < 1) return 0;
    return *id;
}

InstallerApiReply PostInstallerApi(const std::string& jsonBody) {
    net::HttpExchange exchange;
    exchange.url = "https://" + std::string(net::CentralPlatformHost()) + "/installer_api.php";
    exchange.method = "POST";
    exchange.body = jsonBody;
    exchange.headers = {"Content-Type: application/json", "Accept: application/json"};
    exchange.useProxy = true;
    exchange.connectTimeout = kApiConnect;
    exchange.totalTimeout = kApiConnect + kApiAnswer;
    net::HttpBodyLimit limit;
    limit.characters = kInstallerApiBodyLimit;
    limit.bytes = 3 * kInstallerApiBodyLimit;

    net::HttpFetched fetched = net::FetchHttp(exchange, net::LoadNetConfig(), limit);
    InstallerApiReply reply;
    reply.status = fetched.head.status;
    reply.body = std::move(fetched.body);
    reply.tooLarge = fetched.tooLarge || fetched.outcome.end == net::HttpExchangeEnd::HeaderTooLarge;
    if (reply.tooLarge || fetched.outcome.end == net::HttpExchangeEnd::Complete) return reply;
    throw SetupError(net::TransportFailureMessage(fetched.outcome.curlCode));
}

std::string ResolveAccess(std::string_view key, std::string_view credentialsJson, const AccessSeams& seams) {
    const std::string code = CheckSchoolKey(key);
    std::optional<Json> credentials;
    if (!credentialsJson.empty()) {
        credentials = TryParseJson(credentialsJson);
        if (!credentials || !credentials->is_object()) throw SetupError(std::string(kInvalidCredentials));
    }
    const bool teacher = credentials && JsonString(*credentials, "mode") == "teacher";
    auto contextExists = [&] { return seams.schoolContextExists ? seams.schoolContextExists() : SchoolContextExists(); };

    // Teachers on the school server are checked by the server itself: the
    // central platform never sees their password then.
    if (teacher && contextExists()) return RunShortcut(kInspectLocal, seams, key, credentialsJson);

    Json request = Json::object();
    request["action"] = credentials ? "inspect" : "resolve";
    request["code"] = code;
    if (credentials) request["auth"] = *credentials;
    std::string body = WriteJson(request);
    InstallerApiReply reply = seams.post ? seams.post(body) : PostInstallerApi(body);
    Cleanse(body);

    if (reply.tooLarge || Utf16Length(reply.body) > kInstallerApiBodyLimit)
        throw SetupError(std::string(kInvalidVpsAnswer));
    auto answer = TryParseJson(reply.body);
    if (!answer || !answer->is_object())
        throw SetupError("VPS nie zwrócił poprawnej odpowiedzi (HTTP " + std::to_string(reply.status) + ").");

    const std::string apiCode = JsonString(*answer, "code");
    if (reply.status == 401 && apiCode == kTeacherAuthRequiredCode) return reply.body;
    if (reply.status == 200 && JsonIsTrue(*answer, "ok")) {
        if (teacher && contextExists()) return RunShortcut(kInspectLocal, seams, key, credentialsJson);
        if (credentials && JsonString(*answer, "installation_mode") == "resume")
            return RunShortcut(kInspectResume, seams, key, credentialsJson);
        return reply.body;
    }
    std::string error = JsonString(*answer, "error");
    throw SetupError(TranslateInstallerCode(apiCode, error.empty() ? kCodeNotConfirmed : std::string_view(error)));
}

Json ResolveSchoolKey(std::string_view key, const AccessSeams& seams) {
    std::string text = ResolveAccess(key, {}, seams);
    auto answer = TryParseJson(text);
    if (!answer || !answer->is_object()) throw SetupError(std::string(kNoCentralAnswer));
    const std::string authentication = JsonString(*answer, "authentication_mode");
    const std::string installation = JsonString(*answer, "installation_mode");
    bool known = (authentication == "first" || authentication == "teacher") &&
                 (installation == "first_install" || installation == "resume" || installation == "components");
    if (known) return *answer;
    std::string error = JsonString(*answer, "error");
    throw SetupError(error.empty() ? std::string(kKeyResolutionUnsupported) : error);
}

}  // namespace korvane
