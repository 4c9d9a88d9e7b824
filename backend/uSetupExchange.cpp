/*
 * Serves the worker's file-based questions. The worker places a protected JSON request in the work
 * folder; this side validates it, asks the window through a callback and writes a protected answer
 * beside it. PendingQuestion returns nothing while there is no request or while an answer already
 * exists, so repeated polls answer each request once. WriteResponse protects the answer JSON,
 * prefixes a UTF-8 BOM and writes the file atomically. The close and database services differ only
 * in file names, refusal texts and the answer's payload.
 */
#include "backend/uSetupExchange.h"

#include "backend/uSetupProtect.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "platform/Files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Requests above 32768 bytes are refused before they are read.
constexpr std::uintmax_t kMaxRequestBytes = 32768;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct QuestionFiles {
    const char* request;
    const char* response;
};

// Reads and checks one request; every refusal of the close question has its
// own text, the database question uses one text for all of them.
struct Refusals {
    const char* tooLarge;
    const char* notObject;
    const char* invalid;
};

struct Question {
    std::string id;
    std::string message;
};

std::optional<Question> PendingQuestion(const fs::path& folder, const QuestionFiles& files,
                                        const Refusals& refusals) {
    const fs::path request = folder / files.request;
    std::error_code ec;
    // A request with an answer already beside it is skipped, because an earlier poll served it.
    if (!fs::exists(request, ec) || fs::exists(folder / files.response, ec)) return std::nullopt;

    auto size = fs::file_size(request, ec);
    // A failed size read is refused with the same text as an oversized file.
    if (ec || size > kMaxRequestBytes) throw SetupError(refusals.tooLarge);
    auto raw = platform::ReadFileLimited(request, kMaxRequestBytes);
    if (!raw) throw SetupError(refusals.tooLarge);

    // The BOM is removed first, then surrounding whitespace, and only then is the text
    // unprotected. The decrypted text must be a JSON object.
    auto parsed = TryParseJson(UnprotectText(Trim(StripUtf8Bom(*raw))).View());
    if (!parsed || !parsed->is_object()) throw SetupError(refusals.notObject);

    // The id must be exactly 32 lower-case hexadecimal characters, and the message must not be
    // empty. The id is echoed in the answer.
    static const Regex idPattern("^[a-f0-9]{32}$");
    Question q{JsonString(*parsed, "id"), JsonString(*parsed, "message")};
    if (!(*parsed)["id"].is_string() || !idPattern.Matches(q.id) || q.message.empty()) {
        throw SetupError(refusals.invalid);
    }
    return q;
}

// The answer may hold the password.
void WriteResponse(const fs::path& folder, const char* response, const WipedJson& answer) {
    const SecretText plain(WriteJson(answer.value));
    // The answer file holds a BOM followed by the "dpapi:" text that ProtectText produces.
    platform::WriteFileAtomic(folder / response, std::string(kBom) + ProtectText(plain.View()), ".tmp");
}

}  // namespace

void ServeCloseQuestion(const fs::path& workFolder, const CloseQuestionCallback& callback) {
    static constexpr QuestionFiles files{"close-request.dpapi", "close-response.dpapi"};
    static constexpr Refusals refusals{"Nieprawidłowe żądanie zamknięcia programów.",
                                       "Brak listy programów do zamknięcia.",
                                       "Nieprawidłowe potwierdzenie zamknięcia programów."};
    auto q = PendingQuestion(workFolder, files, refusals);
    if (!q) return;
    bool approved = callback ? callback(q->message) : false;
    const WipedJson answer(Json{{"id", q->id}, {"approved", approved}});
    WriteResponse(workFolder, files.response, answer);
}

void ServeDatabaseQuestion(const fs::path& workFolder, const DatabaseQuestionCallback& callback) {
    static constexpr QuestionFiles files{"database-request.dpapi", "database-response.dpapi"};
    static constexpr const char* kRefused = "Nieprawidłowe żądanie hasła bazy.";
    static constexpr Refusals refusals{kRefused, kRefused, kRefused};
    auto q = PendingQuestion(workFolder, files, refusals);
    if (!q) return;
    // A cancel or a missing callback still writes an answer, with an empty password.
    const SecretText password = callback ? callback(q->message) : SecretText();
    WipedJson answer(Json{{"id", q->id}});
    // The password goes through SetJsonSecret into the WipedJson, so its copy inside the JSON is
    // wiped together with the object.
    SetJsonSecret(answer.value, "password", password.View());
    WriteResponse(workFolder, files.response, answer);
}

}  // namespace korvane
