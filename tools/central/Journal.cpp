/*
 * Records each request the platform received as one JSON line carrying a sequence number and
 * wall-clock milliseconds, with secret members masked first. The line is appended to the file when
 * one was given and also kept in a bounded in-memory list. One mutex guards the counter and the
 * list, so Record, Entries and Clear may run from several threads.
 */
#include "tools/central/Journal.h"

#include "common/Sha256.h"
#include "platform/Files.h"

#include <array>
#include <chrono>

namespace korvane::central {

namespace {

// Once the list holds this many lines, Record drops the oldest before adding, so memory stays
// bounded while the file keeps every line.
constexpr std::size_t kMaxEntries = 20000;
constexpr std::array<std::string_view, 6> kSecretMembers{"pin", "password", "key", "bootstrap_token",
                                                         "gateway_key", "token"};

// Exact, case-sensitive comparison of the member name against the list above.
bool IsSecret(std::string_view name) {
    for (const auto secret : kSecretMembers) {
        if (name == secret) return true;
    }
    return false;
}

}  // namespace

Json MaskSecrets(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) {
            // Only string values are hashed; a secret member holding an object or array is masked
            // recursively, and a number is copied as is.
            if (IsSecret(name) && member.is_string()) {
                out[name] = "sha256:" + Sha256Hex(member.get<std::string>());
            } else {
                out[name] = MaskSecrets(member);
            }
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(MaskSecrets(item));
        return out;
    }
    return value;
}

void Journal::Record(JournalEntry entry) {
    // The time is read before taking the lock, so under contention a higher seq can carry an
    // earlier time_ms.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    Json line{{"seq", ++sequence_}, {"time_ms", now}, {"listener", entry.listener}, {"method", entry.method},
              {"path", entry.path}, {"query", entry.query}, {"status", entry.status},
              {"body", MaskSecrets(entry.body)}};
    if (!file_.empty()) platform::AppendFile(file_, WriteJson(line) + "\n");
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(std::move(line));
}

Json Journal::Entries() const {
    std::lock_guard lock(mutex_);
    return Json(entries_);
}

void Journal::Clear() {
    std::lock_guard lock(mutex_);
    // sequence_ is not reset, so seq keeps counting after a clear.
    entries_.clear();
}

}  // namespace korvane::central
