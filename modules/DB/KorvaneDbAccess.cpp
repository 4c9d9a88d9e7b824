// The root password check of an existing school database and the password
// question to the setup window.
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/OwnedFolder.h"
#include "platform/Random.h"


namespace korvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The question and its answer travel as files in the engine's work folder; an earlier question's
// leftover files block a new one instead of being overwritten.
constexpr const char* kRequestName = "database-request.dpapi";
constexpr const char* kResponseName = "database-response.dpapi";
// A response longer than this makes Read return nothing, which is reported as an invalid answer.
constexpr std::uintmax_t kMaxResponseBytes = 32'768;
constexpr int kPollMs = 200;
// Ten minutes polled every 200 ms gives at most 3000 checks; only the pauses are counted, not the
// time spent reading files.
constexpr int kWaitMs = 10 * 60 * 1000;

// A refusal is recognised only by the client's "ERROR 1045" appearing in the error text; every
// other failure counts as something else.
bool AccessDenied(const SetupError& e) { return std::string_view(e.what()).find("ERROR 1045") != std::string_view::npos; }

// Deletes the question's files on every path.
struct QuestionFiles {
    // The folder is held by reference, so the guard must not outlive it; its destructor removes
    // both files and their ".tmp" copies on return, cancel, timeout and every throw.
    const platform::OwnedFolder& folder;
    ~QuestionFiles() {
        for (const char* name : {kRequestName, kResponseName}) {
            folder.Remove(name);
            folder.Remove(std::string(name) + ".tmp");
        }
    }
};

SecretText RequestKorvaneDbPassword(KorvaneEngine& engine) {
    const platform::OwnedFolder* folder = engine.paths.workFiles;
    if (folder == nullptr) {
        throw SetupError(
            "Zapisane haslo root jest nieaktualne. Uruchom aktualizacje w oknie KorvaneSETUP i podaj aktualne haslo "
            "bazy.");
    }
    // This check runs before the cleanup guard exists, so another question's files are left in
    // place when it fails.
    if (folder->Exists(kRequestName) || folder->Exists(kResponseName)) {
        throw SetupError("Nie zakonczono poprzedniego pytania o haslo bazy.");
    }
    QuestionFiles cleanup{*folder};
    // A fresh id per question lets a stale answer from an earlier question be told apart.
    const std::string id = NewGuid().Hex32();
    Json request = Json::object();
    request["id"] = id;
    request["message"] =
        "Zapisane hasło root nie daje dostępu do szkolnej bazy. Jeśli zmieniłeś je ręcznie, wpisz aktualne hasło. "
        "SETUP sprawdzi je lokalnie i zapamięta na tym komputerze. Anulowanie zachowa dane i stan aktualizacji.";
    // The question is protected for the current user, while the stored root secret uses
    // local-machine protection.
    Bytes blob = platform::DpapiProtect(SecretText(WriteJson(request)), "KorvaneSRV", platform::DpapiScope::CurrentUser);
    // Written under a ".tmp" name and then replaced, so the window never reads a half-written
    // request.
    folder->Replace(kRequestName, "dpapi:" + Base64Encode(blob), ".tmp");

    for (int waited = 0; waited < kWaitMs; waited += kPollMs) {
        if (!folder->Exists(kResponseName)) {
            engine.clock.Pause(milliseconds(kPollMs));
            continue;
        }
        constexpr const char* kInvalid = "Nieprawidlowa odpowiedz na pytanie o haslo bazy.";
        std::optional<std::string> raw;
        try {
            raw = folder->Read(kResponseName, kMaxResponseBytes);
        } catch (const SetupError&) {
            throw SetupError(kInvalid);
        }
        if (!raw) throw SetupError(kInvalid);  // larger than the bound
        std::string text(Trim(StripUtf8Bom(*raw)));
        if (!text.starts_with("dpapi:")) throw SetupError(kInvalid);
        auto answerBlob = Base64Decode(std::string_view(text).substr(6));
        if (!answerBlob) throw SetupError(kInvalid);
        SecretText answerPlain;
        try {
            answerPlain = platform::DpapiUnprotect(*answerBlob);
        } catch (const SetupError&) {
            throw SetupError(kInvalid);
        }
        // The plain text is cleared straight after parsing; text that does not parse becomes a
        // null Json, which fails the object check and is reported as an answer to another
        // question.
        std::optional<Json> parsed = TryParseJson(answerPlain.View());
        answerPlain.Clear();
        WipedJson answer(parsed ? std::move(*parsed) : Json());
        std::optional<SecretText> password;
        if (answer.value.is_object() && JsonString(answer.value, "id") == id) {
            password = TakeJsonSecret(answer.value, "password");
        }
        if (!password) throw SetupError("Odpowiedz dotyczy innego pytania o haslo bazy.");
        // An empty password is the window's way of cancelling.
        if (password->Empty()) throw SetupError("Anulowano podanie hasla bazy. Zachowano dane i stan aktualizacji.");
        // The limit counts UTF-16 units, so 1024 characters outside the BMP would already exceed
        // it.
        if (Utf16Length(password->View()) > 1024) throw SetupError("Haslo bazy jest zbyt dlugie.");
        return std::move(*password);
    }
    throw SetupError("Nie podano hasla bazy. Zachowano dane i stan aktualizacji.");
}

// One "SELECT 1;" (10 s); an access refusal is an answer. Our service start
// returns before the server listens, so a refused connection is tried again
// for up to half a minute on the engine's clock; a probe that used its whole
// budget met a server that listens but does not answer, and is not repeated.
void SelectOne(KorvaneEngine& engine, const fs::path& client, const DbClientOptionFile& options) {
    constexpr milliseconds kProbe{10'000};
    const auto until = engine.clock.Ticks() + std::chrono::seconds(30);
    for (int attempt = 1;; ++attempt) {
        const auto started = engine.clock.Ticks();
        try {
            InvokeDbProcess(client, options.Arguments(), "SELECT 1;", kProbe);
            return;
        } catch (const SetupError& e) {
            const auto now = engine.clock.Ticks();
            // For example, refusals arriving after 0.2 s are retried every 300 ms until 30 s have
            // passed or 100 attempts are made; a single attempt lasting 10 s ends the loop at
            // once.
            if (AccessDenied(e) || now - started >= kProbe || now >= until || attempt >= 100) throw;
            engine.clock.Pause(milliseconds(300));
        }
    }
}

}  // namespace

void AssertKorvaneDbAccess(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root) {
    Json receipt;
    KorvaneDbPlan plan = db::ProvenDbPlan(engine, identity, root, &receipt);
    std::error_code ec;
    // Only a reused instance whose my.ini still matches the receipt's config_sha256 is checked;
    // create and resume plans stop here.
    if (plan.action != "reuse" || !fs::is_regular_file(plan.root / "my.ini", ec) ||
        Sha256FileHex(plan.root / "my.ini") != JsonString(receipt, "config_sha256")) {
        throw SetupError("Niepotwierdzona konfiguracja szkolnej bazy.");
    }
    db::DbServices(engine).Start(kKorvaneDbService);
    const fs::path client = db::DbTool(plan.root, "mariadb.exe");
    const fs::path secretFile = plan.root / "private/root.dpapi";
    const SecretText secret = db::ReadDbSecret(secretFile);
    AddKorvaneSetupSecret(engine.log, secret);

    // The stored password goes into the option file only after the listener is proven to be the
    // service's own process.
    db::AwaitOwnDbListener(engine, plan);
    DbClientOptionFile options(plan.root / "private/access-client.ini", secret, plan.socket);
    try {
        SelectOne(engine, client, options);
        return;
    } catch (const SetupError& e) {
        // Only an access refusal leads to asking the operator; any other failure propagates
        // unchanged.
        if (!AccessDenied(e)) throw;
    }
    const SecretText password = RequestKorvaneDbPassword(engine);
    AddKorvaneSetupSecret(engine.log, password);
    options.Rewrite(password, plan.socket);
    try {
        // The operator's password gets one 10 s probe without retries, because the server has
        // already answered the earlier probe.
        InvokeDbProcess(client, options.Arguments(), "SELECT 1;", milliseconds(10'000));
    } catch (const SetupError& e) {
        if (!AccessDenied(e)) throw;
        throw SetupError(
            "Podane haslo root nie jest poprawne. Ponow aktualizacje i wpisz aktualne haslo szkolnej bazy. Nie "
            "zmieniono danych ani hasla.");
    }
    // The new password is stored only after it worked, replacing root.dpapi atomically; on any
    // failure the old file stays as it was.
    platform::WriteFileAtomic(secretFile, db::ProtectDbSecret(password), ".tmp");
}

}  // namespace korvane
