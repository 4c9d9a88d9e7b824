/*
 * Checks downloaded release manifests against the release keys the installer carries, and guards
 * channel versions against rollback. VerifyKorvaneManifest finds a signature by a known key over
 * the statement in the signature file. It then checks that the statement names the downloaded
 * path, matches its size and SHA-256, and has not expired. AssertKorvaneStatementMatches compares
 * the statement's channel and version with the manifest's own. AcceptKorvaneChannelVersion
 * compares a channel pointer's version with the rollback record and raises the record when the new
 * one is higher. LoadKorvaneReleaseTrust builds the shared trust from the executable's key
 * resource, with a rollback file whose folder and protection scope depend on elevation.
 */
#include "modules/Downloads/KorvaneReleaseTrust.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Resources.h"

#include <cstdio>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Ends every refusal in this file, telling the person that no packages were downloaded.
constexpr std::string_view kNotInstalled = "; nie pobrano paczek.";

// "2026-12-13 23:00 UTC"
std::string UtcMinute(std::int64_t unixSeconds) {
    using namespace std::chrono;
    // The hh_mm_ss value drops the seconds from the output; example: 0 gives "1970-01-01 00:00
    // UTC".
    const sys_seconds at{seconds(unixSeconds)};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()));
    return text;
}

// Marked noreturn, so callers can use it as a one-line refusal inside a condition.
[[noreturn]] void Changed(std::string_view path) {
    throw SetupError("Manifest wydania rozni sie od podpisanego (" + std::string(path) +
                     "). Mogl zostac zmieniony na serwerze" + std::string(kNotInstalled));
}

// The statement a known key signed; refusals name why there is none.
std::string SignedStatement(const KorvaneReleaseTrust& trust, std::string_view path,
                            const ReleaseSignatureFile& file) {
    // Collects the ids of signatures that match no carried key, comma-separated, for the
    // unknown-key message.
    std::string unknown;
    bool known = false;
    for (const ReleaseSignature& signature : file.signatures) {
        bool ours = false;
        for (const ReleaseKey& key : trust.keys) {
            if (key.id != signature.key) continue;
            // The known flag stays set once any signature names a carried key, even when
            // verification then fails.
            ours = known = true;
            // The first signature that verifies wins. Several keys sharing an id are each tried
            // before the loop moves to the next signature.
            if (VerifyEd25519(key.publicKey, file.statement, signature.signature)) return file.statement;
        }
        if (!ours) unknown += (unknown.empty() ? "" : ", ") + signature.key;
    }
    // A known key whose signature failed means the content was altered. Without any signature by a
    // known key, the refusal names the unknown ids instead.
    if (known) {
        throw SetupError("Podpis manifestu wydania jest nieprawidlowy (" + std::string(path) +
                         "). Manifest mogl zostac zmieniony na serwerze" + std::string(kNotInstalled));
    }
    throw SetupError("Manifest wydania podpisano kluczem, ktorego ten instalator nie zna (" + unknown +
                     "). Pobierz aktualny instalator KORVANE" + std::string(kNotInstalled));
}

Json ReadRollbackRecord(const fs::path& path) {
    std::optional<Json> record = ReadSetupRecord(path);
    // A missing record reads as an empty channels object, so the first run accepts any version. A
    // record without a channels object is refused rather than overwritten.
    if (!record) return Json{{"channels", Json::object()}};
    if (!record->contains("channels") || !(*record)["channels"].is_object()) {
        throw SetupError("Nieprawidlowy zapis stanu instalacji: " + path.filename().string() + ".");
    }
    return *record;
}

}  // namespace

std::optional<std::string> KorvaneRollbackFile::Accepted(std::string_view channel) {
    const Json record = ReadRollbackRecord(path_);
    const std::string version = JsonString(record["channels"], channel);
    // An empty stored version counts as none.
    if (version.empty()) return std::nullopt;
    return version;
}

// Reads, changes and rewrites the whole record, so versions of other channels are preserved.
void KorvaneRollbackFile::Accept(std::string_view channel, std::string_view version) {
    Json record = ReadRollbackRecord(path_);
    record["channels"][std::string(channel)] = std::string(version);
    // A machine-scope record goes into the private setup folder; a user-scope record goes into
    // plain directories created without links.
    if (scope_ == platform::DpapiScope::LocalMachine) {
        InitializeSetupPrivate(path_.parent_path());
    } else {
        platform::CreateDirectoriesNoLinks(path_.parent_path());
    }
    // The record is encrypted with DPAPI in the store's scope, with no extra entropy, and then
    // written atomically through WriteFileAtomic using a ".new" suffix.
    const Bytes blob = platform::DpapiProtect(SecretText(WriteJson(record)), {}, scope_);
    platform::WriteFileAtomic(path_, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                              ".new");
}

ReleaseStatement VerifyKorvaneManifest(const KorvaneReleaseTrust& trust, std::string_view path,
                                       std::string_view manifest, const std::optional<std::string>& signatureFile,
                                       std::chrono::system_clock::time_point now) {
    // A missing signature file is refused outright; this function does not look at whether trust
    // holds keys.
    if (!signatureFile) {
        throw SetupError("Brak podpisu manifestu wydania (" + std::string(path) +
                         "). Ten instalator przyjmuje tylko wydania podpisane kluczem KORVANE" +
                         std::string(kNotInstalled));
    }
    const std::optional<ReleaseSignatureFile> file = ParseReleaseSignatureFile(*signatureFile);
    if (!file) {
        throw SetupError("Nieprawidlowy plik podpisu manifestu wydania (" + std::string(path) + ")" +
                         std::string(kNotInstalled));
    }
    // The statement is parsed only after a signature over its exact text has verified.
    const std::optional<ReleaseStatement> statement = ParseReleaseStatement(SignedStatement(trust, path, *file));
    if (!statement) {
        throw SetupError("Nieprawidlowy plik podpisu manifestu wydania (" + std::string(path) + ")" +
                         std::string(kNotInstalled));
    }
    // Another channel's pointer, or a snapshot served in place of another.
    if (statement->path != path) {
        throw SetupError("Podpis dotyczy innego pliku wydania (" + statement->path + ") niz pobrany (" +
                         std::string(path) + ")" + std::string(kNotInstalled));
    }
    // The exact byte length and the hex SHA-256 of the downloaded bytes must both equal the signed
    // values.
    if (statement->size != manifest.size() || statement->sha256 != Sha256Hex(manifest)) Changed(path);
    // Compared in whole Unix seconds; the exact second equal to expires already counts as expired.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds >= statement->expires) {
        throw SetupError("Podpis manifestu wydania wygasl " + UtcMinute(statement->expires) + " (" +
                         std::string(path) +
                         "). Serwer moze podawac wstrzymane, stare wydanie; ponow probe pozniej lub zglos to "
                         "administratorowi KORVANE" + std::string(kNotInstalled));
    }
    return *statement;
}

void AssertKorvaneStatementMatches(const ReleaseStatement& statement, std::string_view channel,
                                   std::string_view version) {
    if (statement.channel != channel || statement.version != version) Changed(statement.path);
}

void AcceptKorvaneChannelVersion(const KorvaneReleaseTrust& trust, std::string_view channel,
                                 std::string_view version) {
    // Without keys or without a rollback store, nothing is refused or recorded.
    if (trust.keys.empty() || !trust.rollback) return;
    const std::optional<KorvaneVersion> offered = KorvaneVersion::Parse(version);
    if (!offered) return;  // the manifest check refuses it
    const std::optional<std::string> accepted = trust.rollback->Accepted(channel);
    // An unreadable stored version counts as none, so the offered version replaces it.
    const std::optional<KorvaneVersion> before = accepted ? KorvaneVersion::Parse(*accepted) : std::nullopt;
    // Example: with 2.3.0 accepted, 2.2.9 is refused, 2.3.0 passes without a write, and 2.4.0
    // passes and is recorded.
    if (before && *offered < *before) {
        throw SetupError("Serwer podaje wydanie " + std::string(version) + " kanalu " + AsciiUpper(channel) +
                         ", starsze niz przyjete juz wczesniej " + *accepted +
                         ". Odrzucono cofniecie wydania" + std::string(kNotInstalled));
    }
    if (!before || *offered > *before) trust.rollback->Accept(channel, version);
}

std::shared_ptr<KorvaneReleaseTrust> LoadKorvaneReleaseTrust(const fs::path& executable,
                                                             const platform::KnownFolders& folders) {
    auto trust = std::make_shared<KorvaneReleaseTrust>();
    const std::optional<platform::ResourceTable> table = platform::ReadResourceTable(executable);
    const std::optional<Bytes> text = table ? table->Find("RT_RCDATA", kKorvaneReleaseKeysResource) : std::nullopt;
    // An executable without a resource table or without the key resource yields trust with no
    // keys, and then nothing is checked. A present but unparseable resource is refused.
    if (!text) return trust;
    std::optional<std::vector<ReleaseKey>> keys =
        ParseReleaseKeys(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!keys) throw SetupError("Uszkodzona lista kluczy wydan w instalatorze. Pobierz instalator ponownie.");
    trust->keys = std::move(*keys);
    // An elevated run keeps the record in the machine state folder with machine scope; other runs
    // keep it under the user's local application data with user scope.
    if (platform::IsAdministrator()) {
        trust->rollback = std::make_shared<KorvaneRollbackFile>(
            GetSetupLocations().stateFolder / "release-rollback.dpapi", platform::DpapiScope::LocalMachine);
    } else {
        trust->rollback = std::make_shared<KorvaneRollbackFile>(
            folders.localAppData / "KorvaneSETUP" / "release-rollback.dpapi", platform::DpapiScope::CurrentUser);
    }
    return trust;
}

}  // namespace korvane
