#pragma once
// Where the SAL maintenance gate lives: the station's own folder of root's.
// It exists exactly while a SAL replacement is under way.
#include "platform/KnownFolders.h"

#include <filesystem>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kKorvaneSalGateName = "KORVANE-SAL-Maintenance";

inline std::filesystem::path KorvaneSalGateFolder(const platform::KnownFolders& folders) {
    return folders.programData / "KorvaneSAL";
}
// The automatic update's worker folders and download cache.
inline std::filesystem::path KorvaneSalUpdatesFolder(const platform::KnownFolders& folders) {
    return folders.programData / "KorvaneSAL" / "updates";
}

}  // namespace korvane
