#pragma once
// The pending write journal: a write to the school server keeps one request
// id until it succeeds, so a repeated attempt of the same write (after a
// time-out or a crash) is recognised by the server as the same one.
#include "common/Json.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::sal {

inline constexpr std::string_view kJournalBusy = "Ten zapis trwa w innym oknie.";
inline constexpr std::string_view kJournalDamaged = "Uszkodzony zapis ponowienia. Zachowano dane do sprawdzenia.";
inline constexpr std::uintmax_t kMaxJournalIdFile = 4096;

// APPDATA + "KORVANE/pending-school" of the current user.
std::filesystem::path PendingSchoolFolder();

struct TJournalOptions {
    std::filesystem::path folder;  // empty: PendingSchoolFolder()
    // Told when a damaged id file stops the write; empty: nobody.
    std::function<void(const std::string& line)> log;
};

// Runs write(request + "request_id") with the request id kept for this scope
// and request (32 hexadecimal digits, new ones lower-case); the id is forgotten once
// the write succeeded. The same write running elsewhere fails with
// kJournalBusy. A damaged id file (not 32 hexadecimal digits) fails with
// kJournalDamaged and is kept.
Json RunJournaledWrite(std::string_view scope, Json request, const std::function<Json(Json)>& write,
                       const TJournalOptions& options = {});

}  // namespace korvane::sal
