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

bool IsJournalId(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

    std::string id;
    if (const auto text = platform::ReadFileLimited(idFile, 4096)) {
        id = std::string(Trim(*text));
        if (!IsJournalId(id)) {
            // Kept for inspection, but no longer in the way of this write.
            const fs::path aside(idFile.native() + "." + NewGuid().Hex32() + ".damaged");
            platform::RenameNoReplace(idFile, aside);
            if (options.log) options.log("Uszkodzony zapis ponowienia przeniesiono do " + aside.string() + ".");
            id.clear();
        }
    }
    if (id.empty()) {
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
