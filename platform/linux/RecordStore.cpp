/*
 * Keeps each named record as one JSON file in a private folder. Names are checked and lowercased
 * to form the file path. Read, Remove and All treat a missing folder as empty and create nothing.
 * CreateNew goes through Open, which refuses a folder that is a symlink and otherwise creates the
 * folder.
 */
#include "platform/linux/RecordStore.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "platform/Files.h"

#include <algorithm>
#include <system_error>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
// Size limit passed to ReadFileLimited for every record.
constexpr std::uintmax_t kMaxRecordBytes = 65536;

}  // namespace

RecordFolder::RecordFolder(fs::path folder, std::string kind) : folder_(std::move(folder)), kind_(std::move(kind)) {}

fs::path RecordFolder::PathOf(std::string_view name) const {
    // A name starts with a letter or digit, is at most 128 characters long, and uses only letters,
    // digits, space, underscore, dot, dollar and hyphen. This rules out slashes and a leading dot;
    // \z anchors at the very end. For example, "Rule 1" becomes "rule 1.json".
    static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9 _.$-]{0,127}\\z");
    if (!pattern.Matches(std::string(name))) {
        throw SetupError("Nieprawidłowa nazwa " + kind_ + " \"" + std::string(name) + "\".");
    }
    // Lowercasing is what makes names compare without regard to ASCII case.
    return folder_ / (AsciiLower(name) + ".json");
}

void RecordFolder::Open() {
    if (IsSymlink(folder_)) throw SetupError("Folder " + kind_ + " jest dowiązaniem: " + folder_.string());
    CreatePrivateFolder(folder_);
}

std::optional<Json> RecordFolder::Read(std::string_view name) {
    const fs::path path = PathOf(name);
    std::error_code ec;
    // symlink_status is used, so a link at the folder path still counts as existing and reaches
    // Open, which refuses it.
    if (!fs::exists(fs::symlink_status(folder_, ec))) return std::nullopt;
    Open();
    const auto text = ReadFileLimited(path, kMaxRecordBytes);
    if (!text) return std::nullopt;
    auto record = TryParseJson(*text);
    if (!record || !record->is_object()) throw SetupError("Nieczytelny zapis " + kind_ + ": " + path.string());
    return record;
}

bool RecordFolder::CreateNew(std::string_view name, const Json& record) {
    const fs::path path = PathOf(name);
    Open();
    return CreateFileExclusive(path, WriteJson(record) + "\n", 0600);
}

void RecordFolder::Replace(std::string_view name, const Json& record) {
    const fs::path path = PathOf(name);
    // Read also requires the existing record to parse as a JSON object.
    if (!Read(name)) throw SetupError("Brak " + kind_ + " \"" + std::string(name) + "\".");
    WriteFileAtomic(path, WriteJson(record) + "\n");
}

void RecordFolder::Remove(std::string_view name) {
    const fs::path path = PathOf(name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder_, ec))) return;
    Open();
    // remove returns false without an error when there is no file; only a real error throws.
    if (!fs::remove(path, ec) && ec) {
        throw SetupError("Nie usunięto " + kind_ + " \"" + std::string(name) + "\": " + ec.message());
    }
}

std::vector<Json> RecordFolder::All() {
    std::vector<Json> records;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder_, ec))) return records;
    Open();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // Symlinks and anything that is not a regular file are skipped.
        if (entry.path().extension() == ".json" && entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
            files.push_back(entry.path());
        }
    }
    // Sorting by file name gives the records in the order of their lowercased names.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const auto text = ReadFileLimited(file, kMaxRecordBytes);
        if (!text) continue;
        auto record = TryParseJson(*text);
        if (!record || !record->is_object()) throw SetupError("Nieczytelny zapis " + kind_ + ": " + file.string());
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace korvane::platform
