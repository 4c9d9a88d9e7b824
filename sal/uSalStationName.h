#pragma once
// The station's display name for the classroom and the last name the school
// server confirmed, guarded by the station folder's label lock, which every
// process of the computer (the SAL program, its service, this program) takes
// under the same name.
#include "platform/NamedMutex.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::sal {

inline constexpr std::string_view kLabelLockBusy = "Trwa zapis nazwy komputera. Ponów za chwilę.";
inline constexpr std::string_view kStationNameFile = "station-name.txt";
inline constexpr std::string_view kConfirmedNameFile = "station-name-confirmed.txt";
inline constexpr std::size_t kMaxStationName = 100;  // characters

// "Global\KorvaneSalLabel-" + SHA-256 of the folder's full path with A-Z lowered.
std::string StationLabelLockName(const std::filesystem::path& folder);

// The label lock, recursive for the thread that owns it. Waits at most
// `wait` (5 s by default) and throws SetupError(kLabelLockBusy) then.
class TStationLabelLock {
public:
    explicit TStationLabelLock(const std::filesystem::path& folder,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    ~TStationLabelLock();
    TStationLabelLock(const TStationLabelLock&) = delete;
    TStationLabelLock& operator=(const TStationLabelLock&) = delete;

private:
    std::string name_;
};

// Trimmed content of "station-name.txt" / "station-name-confirmed.txt", empty
// when missing; both take the label lock while reading.
std::string ReadStationName(const std::filesystem::path& folder);
std::string ReadConfirmedStationName(const std::filesystem::path& folder);

// True for a name the station may show: not empty, at most 100 characters,
// valid UTF-8 and without control characters.
bool IsStorableStationName(std::string_view name);

// Records a server-confirmed name, but only while the local name still is
// `nameAsRead` (a person may have renamed the station meanwhile) and only a
// storable name. Each file is written to a sibling and moved into place.
// Returns whether the names were written.
bool StoreConfirmedStationName(const std::filesystem::path& folder, std::string_view nameAsRead,
                               std::string_view confirmed);

}  // namespace korvane::sal
