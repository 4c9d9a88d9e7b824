#pragma once
// Which installed desktop program an update may touch: only a program in its
// own folder of a KORVANE installation root, reached without a link, with a
// receipt of ours that its file agrees with.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// The installation roots a program update knows, in the order their profiles
// are searched: KORVANE below the user's local application data, the 64-bit
// Program Files and the Program Files folders (each once). Root acting for
// an ordinary user leaves out the user's root: nothing that user can change
// may choose what root updates or which server it trusts.
std::vector<std::filesystem::path> GetAutoUpdateRoots(const platform::KnownFolders& folders, bool actsForAnotherUser);

struct KorvaneAutoUpdateTarget {
    std::filesystem::path path;    // root/{id}/{id}.exe as the root is spelled
    std::filesystem::path folder;  // root/{id}
    std::filesystem::path root;
    std::string app;               // the package id
    Json receipt;
    bool transactionOpen = false;  // the folder had an unfinished transaction when checked
    bool needsRepair = false;      // a transaction was open or the file's build differs from the receipt's
};

// Assert-AutoUpdateTarget. The location is compared without letter case, as
// the installation roots are on the original platform; a differently spelled
// path that names another existing file than the program is refused. With
// repair, an open transaction is finished or rolled back first.
KorvaneAutoUpdateTarget AssertAutoUpdateTarget(KorvaneEngine& engine, const std::filesystem::path& executable,
                                               const std::vector<std::filesystem::path>& roots, bool repair);

inline constexpr const char* kAutoUpdateUnknownProgram = "Nieznany program stanowiska KORVANE.";
inline constexpr const char* kAutoUpdateOutsideRoot = "Program nie nalezy do katalogu instalacji KORVANE.";
inline constexpr const char* kAutoUpdateLink = "Dowiazanie w sciezce instalacji.";

}  // namespace korvane
