/*
 * Reads and writes the station's two name files under a named lock shared by processes of the
 * computer, made recursive per thread by an in-process table. StationLabelLockName derives the
 * lock name from the folder. TStationLabelLock takes the named mutex once per thread and counts
 * nested takes in Held(), which gHeldMutex guards. The readers and StoreConfirmedStationName each
 * hold the lock for their whole file access, so a store's check and both of its writes happen
 * while no other holder of that lock is inside.
 */
#include "sal/uSalStationName.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "platform/Files.h"

#include <map>
#include <mutex>
#include <thread>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A larger file makes ReadFileLimited return nothing, which ReadNameFile turns into an error
// rather than an empty name.
constexpr std::uintmax_t kMaxNameFile = 4096;

// Locks this process owns: the lock files are per open file, so a second
// take from the owning thread would wait on itself; it counts instead.
struct HeldLock {
    std::thread::id owner;
    int depth = 0;
    std::optional<platform::NamedMutex> mutex;
};
std::mutex gHeldMutex;
std::map<std::string, HeldLock>& Held() {
    static std::map<std::string, HeldLock> held;
    return held;
}

std::string ReadNameFile(const fs::path& file) {
    const auto text = platform::ReadFileLimited(file, kMaxNameFile);
    if (!text) {
        // A missing file reads as an empty name; a present one that could not be read within the
        // limit is refused.
        if (fs::exists(fs::symlink_status(file))) {
            throw SetupError("Nie odczytano pliku " + file.string() + ": plik jest za duży.");
        }
        return {};
    }
    return std::string(Trim(StripUtf8Bom(*text)));
}

}  // namespace

std::string StationLabelLockName(const fs::path& folder) {
    // Lower-casing ASCII gives one lock to paths that differ only in letter case, e.g. "C:\Sal"
    // and "c:\SAL".
    return "Global\\KorvaneSalLabel-" + Sha256Hex(AsciiLower(fs::absolute(folder).string()));
}

TStationLabelLock::TStationLabelLock(const fs::path& folder, std::chrono::milliseconds wait)
    : name_(StationLabelLockName(folder)) {
    {
        std::lock_guard guard(gHeldMutex);
        auto found = Held().find(name_);
        if (found != Held().end() && found->second.owner == std::this_thread::get_id()) {
            ++found->second.depth;
            return;
        }
    }
    // Another thread of this process holding it waits here like any other process.
    std::optional<platform::NamedMutex> mutex = platform::NamedMutex::Take(name_, wait);
    if (!mutex) throw SetupError(std::string(kLabelLockBusy));
    std::lock_guard guard(gHeldMutex);
    HeldLock& held = Held()[name_];
    held.owner = std::this_thread::get_id();
    held.depth = 1;
    held.mutex = std::move(mutex);
}

TStationLabelLock::~TStationLabelLock() {
    std::lock_guard guard(gHeldMutex);
    auto found = Held().find(name_);
    // Only the outermost lock's end erases the entry, destroying the NamedMutex taken in the
    // constructor; nested ones just count down.
    if (found != Held().end() && --found->second.depth == 0) Held().erase(found);
}

std::string ReadStationName(const fs::path& folder) {
    TStationLabelLock lock(folder);
    return ReadNameFile(folder / kStationNameFile);
}

std::string ReadConfirmedStationName(const fs::path& folder) {
    TStationLabelLock lock(folder);
    return ReadNameFile(folder / kConfirmedNameFile);
}

bool IsStorableStationName(std::string_view name) {
    // Length is counted in UTF-16 units, so a character outside the BMP uses two of the 100. Codes
    // below 0x20 and 0x7F–0x9F are refused, e.g. a tab (0x09) rejects the whole name.
    if (name.empty() || !IsValidUtf8(name) || Utf16Length(name) > kMaxStationName) return false;
    for (const char16_t unit : Utf8ToUtf16(name)) {
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return false;
    }
    return true;
}

bool StoreConfirmedStationName(const fs::path& folder, std::string_view nameAsRead, std::string_view confirmed) {
    if (!IsStorableStationName(confirmed)) return false;
    TStationLabelLock lock(folder);
    // Compared with the trimmed content, so nameAsRead must be the value ReadStationName returned.
    if (ReadNameFile(folder / kStationNameFile) != nameAsRead) return false;
    // Both files get the same bytes: the prefix that StripUtf8Bom removes on reading, then the
    // name.
    const std::string content = std::string(kBom) + std::string(confirmed);
    platform::WriteFileAtomic(folder / kConfirmedNameFile, content, ".tmp");
    platform::WriteFileAtomic(folder / kStationNameFile, content, ".tmp");
    return true;
}

}  // namespace korvane::sal
