/*
 * Keeps a package download on disk between attempts and runs. The constructor claims the fixed
 * ".part" name, either by creating it or by opening and locking an existing one. A reused file
 * goes through Adopt, which keeps its bytes only when the ".state" record matches this package and
 * the bytes still hash to the recorded digest. Write appends and hashes, and calls Keep every 16
 * MiB to sync and rewrite the record; ResumePoint and Begin tie the bytes to a URL and a
 * validator. The destructor leaves a locked, recorded file in place and removes everything else
 * unless it was published.
 */
#include "modules/Downloads/KorvanePartialDownload.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "platform/Files.h"
#include "platform/Random.h"

#include <array>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// A kept file is synced and recorded at least this often, so a killed run
// loses little.
constexpr std::uint64_t kCheckpointBytes = 16ULL * 1024 * 1024;
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::size_t kMaxValidatorBytes = 256;

// Any byte outside 0x20..0x7E is rejected, whether char is signed or not.
bool IsPrintable(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Only non-negative integers held as unsigned count; negative, fractional or text values give
// nothing.
std::optional<std::uint64_t> Count(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

void RemoveQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::optional<KorvanePartialRecord> ParseKorvanePartialRecord(std::string_view text) {
    // Oversized text is turned away before any parsing.
    if (text.size() > kKorvaneMaxPartialRecord) return std::nullopt;
    std::optional<Json> json = TryParseJsonUnique(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& object = *json;
    auto schema = Count(object, "schema");
    auto size = Count(object, "size");
    auto written = Count(object, "written");
    // written must lie strictly between 0 and size: with size 1000, written may be 1 to 999, so
    // neither an empty nor a complete file has a valid record.
    if (!schema || *schema != 1 || !size || !written || *written == 0 || *written >= *size) return std::nullopt;
    for (const char* name : {"url", "sha256", "validator", "sha256_so_far"}) {
        auto it = object.find(name);
        if (it == object.end() || !it->is_string()) return std::nullopt;
    }
    KorvanePartialRecord record;
    record.url = object["url"].get<std::string>();
    record.size = *size;
    record.sha256 = object["sha256"].get<std::string>();
    record.written = *written;
    record.validator = object["validator"].get<std::string>();
    record.sha256SoFar = object["sha256_so_far"].get<std::string>();
    const bool web = record.url.starts_with("https://") || record.url.starts_with("http://");
    if (!web || record.url.size() > kMaxUrlBytes || !IsPrintable(record.url)) return std::nullopt;
    if (!IsKorvaneSha256(record.sha256) || !IsKorvaneSha256(record.sha256SoFar)) return std::nullopt;
    if (record.validator.empty() || record.validator.size() > kMaxValidatorBytes || !IsPrintable(record.validator)) {
        return std::nullopt;
    }
    return record;
}

std::string WriteKorvanePartialRecord(const KorvanePartialRecord& record) {
    Json json = Json::object();
    json["schema"] = 1;
    json["url"] = record.url;
    json["size"] = record.size;
    json["sha256"] = record.sha256;
    json["written"] = record.written;
    json["validator"] = record.validator;
    json["sha256_so_far"] = record.sha256SoFar;
    return WriteJson(json) + "\n";
}

KorvanePartialDownload::KorvanePartialDownload(const fs::path& root, std::string sha256, std::uint64_t size)
    : sha256_(std::move(sha256)), size_(size) {
    if (IsKorvaneSha256(sha256_)) {
        // Both names share one stem taken from the first 32 digits of the hash, so a later run for
        // the same package finds the same files.
        const std::string stem = ".download-" + sha256_.substr(0, 32);
        part_ = root / (stem + ".part");
        record_ = root / (stem + ".state");
        bool fresh = true;
        // CreateExclusive fails when something already has the name; that file is then opened in
        // order to adopt it.
        file_ = platform::StreamFile::CreateExclusive(part_);
        if (!file_) {
            fresh = false;
            file_ = platform::StreamFile::OpenExisting(part_);
        }
        // Only a locked file at the fixed name is keepable. A freshly created file drops any stale
        // record, which cannot describe it.
        keepable_ = file_ && file_->TryLock();
        if (keepable_ && fresh) RemoveQuietly(record_);
        if (keepable_ && !fresh) Adopt();
    }
    // Another download holds the kept file (or there is something else
    // under its name): a temporary file of our own, never kept.
    for (int tries = 0; !keepable_ && tries < 3; ++tries) {
        std::array<std::uint8_t, 16> random{};
        platform::RandomBytes(random);
        part_ = root / (".download-" + HexLower(random) + ".part");
        file_ = platform::StreamFile::CreateExclusive(part_);
        if (file_) break;
    }
    if (!file_) throw SetupError("Nie utworzono pliku tymczasowego pobierania w " + root.string() + ".");
}

KorvanePartialDownload::~KorvanePartialDownload() {
    if (published_) return;
    if (keepable_ && recorded_) return;
    RemoveQuietly(part_);
    if (keepable_) RemoveQuietly(record_);
}

// Continues the kept bytes only when the record is ours and they still hash
// to what it says; otherwise both start again.
void KorvanePartialDownload::Adopt() {
    const std::optional<std::string> text = platform::ReadFileLimited(record_, kKorvaneMaxPartialRecord);
    const std::optional<KorvanePartialRecord> record = text ? ParseKorvanePartialRecord(*text) : std::nullopt;
    // A record that claims more bytes than the file holds, or that belongs to another package or
    // size, discards both.
    if (!record || record->sha256 != sha256_ || record->size != size_ || record->written > file_->Size()) {
        Reset();
        return;
    }
    // Hashes exactly the recorded prefix into hash_, which stays ready to continue. Bytes written
    // after the last checkpoint are then cut off.
    file_->HashFirst(record->written, hash_);
    if (hash_.HexSoFar() != record->sha256SoFar) {
        Reset();
        return;
    }
    file_->TruncateTo(record->written);
    url_ = record->url;
    validator_ = record->validator;
    adopted_ = record->written;
    recorded_ = true;
}

void KorvanePartialDownload::Reset() {
    file_->Truncate();
    hash_.Final();  // starts a new digest
    url_.clear();
    validator_.clear();
    continued_ = false;
    sinceCheckpoint_ = 0;
    // The old record no longer describes the emptied file.
    if (keepable_) RemoveQuietly(record_);
    recorded_ = false;
}

void KorvanePartialDownload::Write(std::span<const std::uint8_t> data) {
    file_->Write(data);
    hash_.Update(data);
    sinceCheckpoint_ += data.size();
    // Checkpoints every 16 MiB: 20 MiB written in 1 MiB blocks triggers one Keep, at 16 MiB.
    if (sinceCheckpoint_ >= kCheckpointBytes) Keep();
}

std::optional<KorvaneResumePoint> KorvanePartialDownload::ResumePoint(const std::string& url) {
    // There is nothing to resume without a locked file, some bytes and a validator. Kept bytes
    // resume only for the URL they came from; a different URL discards them.
    if (!keepable_ || Size() == 0 || validator_.empty()) return std::nullopt;
    if (url != url_) {
        Reset();
        return std::nullopt;
    }
    continued_ = true;
    return KorvaneResumePoint{Size(), validator_};
}

void KorvanePartialDownload::Begin(const std::string& url, const std::string& validator) {
    url_ = url;
    validator_ = validator;
    continued_ = false;
}

void KorvanePartialDownload::Keep() {
    sinceCheckpoint_ = 0;
    // The counter is reset even when nothing is recorded. No record is written for an empty or
    // complete file, which matches the parser's 0 < written < size rule. The file is synced first
    // so the record never counts bytes that are not yet on disk.
    if (!keepable_ || validator_.empty() || Size() == 0 || Size() >= size_) return;
    file_->Sync();
    KorvanePartialRecord record{url_, size_, sha256_, Size(), validator_, hash_.HexSoFar()};
    platform::WriteFileAtomic(record_, WriteKorvanePartialRecord(record));
    recorded_ = true;
}

void KorvanePartialDownload::Published() {
    published_ = true;
    if (keepable_) RemoveQuietly(record_);
}

}  // namespace korvane
