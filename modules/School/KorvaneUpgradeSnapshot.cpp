/*
 * Copies an installation tree into a snapshot folder while hashing each copied file, checks such a
 * snapshot later against its inventory, and sums the bytes of a tree. Copying and sizing share one
 * iterative Walk that sorts entries, skips excluded relative paths and throws on any symbolic
 * link, so both see the same set of files. The inventory returned by the copy is what the assert
 * expects; its "/"-separated relative paths are checked there again for escapes and links before
 * any hash is read.
 */
#include "modules/School/KorvaneUpgradeSnapshot.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "platform/Files.h"

#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A path is excluded when it equals an entry or lies below one, ignoring ASCII case: "Logs"
// excludes "logs" and "LOGS/a.txt" but not "Logs2".
bool Excluded(const std::string& relative, const std::vector<std::string>& exclude) {
    return std::any_of(exclude.begin(), exclude.end(), [&](const std::string& skip) {
        return EqualsIgnoreAsciiCase(relative, skip) ||
               (relative.size() > skip.size() && relative[skip.size()] == '/' &&
                EqualsIgnoreAsciiCase(std::string_view(relative).substr(0, skip.size()), skip));
    });
}

// Two lower-case digits per byte, high nibble first: 0xA5 gives "a5".
std::string HexOf(const std::array<std::uint8_t, 32>& digest) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Walks the tree without recursion or links; visit(relative, status) for
// every entry not excluded, folders before what they hold.
template <typename Visit>
void Walk(const fs::path& top, const std::vector<std::string>& exclude, const char* linkMessage, Visit visit) {
    // A stack of folder paths relative to top; the empty string stands for top itself.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        // Any read error stops the whole walk rather than leaving a partial list.
        for (fs::directory_iterator it(folder.empty() ? top : top / folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            entries.push_back(*it);
        }
        if (ec) throw SetupError("Nie odczytano katalogu kopii: " + (top / folder).string());
        // Entries of a folder are visited from the last name to the first; subfolders are pushed
        // in that order and popped from the back, so their contents are walked in ascending name
        // order.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const std::string name = it->path().filename().string();
            const std::string relative = folder.empty() ? name : folder + "/" + name;
            if (Excluded(relative, exclude)) continue;
            // symlink_status does not follow the entry, so a link is seen and refused instead of
            // being followed.
            const fs::file_status status = it->symlink_status(ec);
            if (ec) throw SetupError("Nie odczytano pliku kopii: " + it->path().string());
            if (fs::is_symlink(status)) throw SetupError(linkMessage);
            visit(relative, status);
            // A folder is visited before it is queued, which lets the copy create it before any of
            // its files.
            if (fs::is_directory(status)) pending.push_back(relative);
        }
    }
}

// A link on the way from top to its relative path.
bool LinkBelow(const fs::path& top, const std::string& relative) {
    // Every prefix is checked, so a link at any level counts, not only at the last one.
    fs::path walked = top;
    for (const auto& part : fs::path(relative)) {
        walked /= part;
        if (platform::IsSymlink(walked)) return true;
    }
    return false;
}

}  // namespace

Json CopySetupUpgradeSnapshot(const fs::path& source, const fs::path& destination,
                              const std::vector<std::string>& exclude) {
    // The top itself is checked here because Walk only inspects the entries below it.
    if (platform::IsSymlink(source)) throw SetupError("Dowiazanie w zrodle kopii.");
    platform::CreateDirectoriesNoLinks(destination, 0700);
    Json inventory = Json::array();
    Walk(source, exclude, "Dowiazanie w danych kopii. Nie zmieniono bazy.",
         [&](const std::string& relative, const fs::file_status& status) {
             const fs::path target = destination / relative;
             if (fs::is_directory(status)) {
                 platform::CreateDirectoriesNoLinks(target, 0700);
                 return;
             }
             // Sockets and pipes of a running engine are no files of the installation.
             if (!fs::is_regular_file(status)) return;
             std::error_code ec;
             // Removing first means the hashed copy never starts over a stale file.
             fs::remove(target, ec);  // a copy an interrupted run left
             const std::string copied = HexOf(platform::CopyFileHashed(source / relative, target));
             // The copy is read back and hashed again; a mismatch with the hash taken while
             // copying stops the snapshot.
             if (Sha256FileHex(target) != copied) {
                 throw SetupError("Kopia zapasowa nie przeszla kontroli zgodnosci.");
             }
             inventory.push_back(Json{{"path", relative}, {"sha256", copied}});
         });
    // Synced once after all files, before the inventory is handed back.
    platform::SyncFileSystem(destination);
    return inventory;
}

void AssertSetupUpgradeSnapshot(const fs::path& directory, const Json& inventory) {
    if (!inventory.is_array() || inventory.empty()) throw SetupError("Brak potwierdzonej kopii zapasowej.");
    for (const Json& entry : inventory) {
        const std::string path = entry.is_object() ? JsonString(entry, "path") : std::string();
        const std::string sha = entry.is_object() ? JsonString(entry, "sha256") : std::string();
        std::error_code ec;
        const fs::path file = directory / path;
        // Each entry must name a relative path without "..", reach a regular file through no link,
        // and hash to its recorded value, compared ignoring case.
        const bool fine = !path.empty() && path.find("..") == std::string::npos && !path.starts_with("/") &&
                          !LinkBelow(directory, path) &&
                          fs::is_regular_file(fs::symlink_status(file, ec)) &&
                          EqualsIgnoreAsciiCase(Sha256FileHex(file), sha);
        if (!fine) throw SetupError("Kopia zapasowa jest niepelna lub zmieniona. Zachowano stan aktualizacji.");
    }
}

std::uint64_t GetSetupTreeBytes(const fs::path& path, const std::vector<std::string>& exclude) {
    std::error_code ec;
    // A path that does not exist counts as 0 bytes rather than an error.
    if (!fs::exists(fs::symlink_status(path, ec))) return 0;
    if (platform::IsSymlink(path)) throw SetupError("Dowiazanie w katalogu instalacji lub kopii.");
    std::uint64_t bytes = 0;
    Walk(path, exclude, "Dowiazanie w katalogu instalacji lub kopii.",
         [&](const std::string& relative, const fs::file_status& status) {
             if (fs::is_regular_file(status)) bytes += fs::file_size(path / relative, ec);
         });
    return bytes;
}

}  // namespace korvane
