#pragma once
// The journal of the requests the platform received, so that tests can
// assert on what the installer sent. Secret members (PINs, passwords, keys,
// tokens) are kept only as "sha256:" + their hash: comparable, never readable.
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::central {

struct JournalEntry {
    std::string listener;  // "https", "health", "admin"
    std::string method;
    std::string path;
    std::string query;
    int status = 0;
    Json body;  // parsed JSON request (masked) or null
};

class Journal {
public:
    // An empty file: memory only.
    explicit Journal(std::filesystem::path file = {}) : file_(std::move(file)) {}

    void Record(JournalEntry entry);
    Json Entries() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::filesystem::path file_;
    std::vector<Json> entries_;
    std::uint64_t sequence_ = 0;
};

// A copy with every secret member replaced by its hash.
Json MaskSecrets(const Json& value);

}  // namespace korvane::central
