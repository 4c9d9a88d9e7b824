#include "worker/uSetupWorkFolder.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"

namespace korvane {

namespace fs = std::filesystem;

fs::path CreateWorkFolder(std::string_view prefix) {
    const fs::path temp = platform::GetKnownFolders().temp;
    platform::CreateDirectoriesNoLinks(temp);
    const fs::path folder = temp / (std::string(prefix) + NewGuid().Braced());
    // Only its user may enter it: an elevated worker refuses any other folder.
    if (!platform::CreateFolderExclusive(folder, 0700)) {
        throw SetupError("Nie utworzono katalogu roboczego: " + folder.string());
    }
    return folder;
}

void RemoveWorkFiles(const fs::path& folder, std::initializer_list<std::string_view> names) {
    std::error_code ec;
    for (auto name : names) fs::remove(folder / name, ec);
    fs::remove(folder, ec);  // succeeds only when empty
}

}  // namespace korvane
