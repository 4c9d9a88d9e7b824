#include "sal/uSchoolWriteJournal.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/NamedMutex.h"
#include "platform/Random.h"

#include <algorithm>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;

// 32 hexadecimal digits, in either case (ids written by other programs may
// be upper-case).
bool IsJournalId(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

fs::path PendingSchoolFolder() { return platform::GetKnownFolders().roamingAppData / "KORVANE" / "pending-school"; }

Json RunJournaledWrite(std::string_view scope, Json request, const std::function<Json(Json)>& write,
                       const TJournalOptions& options) {
    const fs::path folder = options.folder.empty() ? PendingSchoolFolder() : options.folder;
    platform::CreateDirectoriesNoLinks(folder, 0700);
    const std::string key = Sha256Hex(std::string(scope) + "/" + WriteJson(request));
    const fs::path idFile = folder / (key + ".id");

    // One holder per write across the user's windows and processes.
    auto lock = platform::NamedMutex::TryTake("Local\\KorvanePendingSchool-" + key);
    if (!lock) throw SetupError(std::string(kJournalBusy));

    // A damaged id stops the write and stays where it is: a new id would hide
    // from the server that this write may already have reached it.
    std::string id;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(idFile, ec))) {
        const auto text = platform::ReadFileLimited(idFile, kMaxJournalIdFile);
        if (text) id = std::string(Trim(*text));
        if (!IsJournalId(id)) {
            if (options.log) options.log(std::string(kJournalDamaged) + " Plik: " + idFile.string());
            throw SetupError(std::string(kJournalDamaged));
        }
    } else {
        id = NewGuid().Hex32();
        platform::WriteFileAtomic(idFile, id, ".tmp");
    }
    request["request_id"] = id;
    Json answer = write(std::move(request));
    std::error_code ignored;
    fs::remove(idFile, ignored);
    return answer;
}

}  // namespace korvane::sal
