#pragma once
// Faults the tests switch on to see how the installer copes: a status (404 on
// a channel, 503 a few times then success, 503 with Retry-After, an API code
// such as INSTALL_SESSION or VPS_SCHEMA_NOT_READY), a package body one byte
// too long or cut short or cut at a chosen byte, a file changed between
// attempts, a server that ignores ranges, a reply lost after a committed change, a wrong echo.
#include "common/Json.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::central {

enum class FaultKind {
    Status,      // answer `status` (with `code`/`error` as JSON for the API, Retry-After when given)
    ExtraByte,   // download: one byte more than the file
    Truncate,    // download: the connection closes one byte before the end
    LoseReply,   // API: the change is committed, the reply never arrives
    WrongEcho,   // API "compatibility" / health: `member` echoed with another value
    Cut,         // download: the connection closes when the file offset reaches `at`
    Changed,     // download: the file as if replaced on the server (other bytes and
                 // validators), cut at `at` when given
    IgnoreRange, // download: the whole file with 200, whatever Range asked
};

struct Fault {
    std::string target;  // "api", "download", "health", "relay"
    std::string match;   // API action, download path, relay server id; "*" or a "prefix*" matches more
    FaultKind kind = FaultKind::Status;
    int status = 503;
    std::string code;
    std::string error;
    std::string retryAfter;
    std::string member = "nonce";
    int count = -1;  // how many requests it hits; -1: until cleared
    std::int64_t at = -1;  // download byte offset of Cut and Changed; -1: none
};

// Throws SetupError for an unknown kind or a missing target.
Fault FaultFromJson(const Json& rule);
Json FaultToJson(const Fault& fault);

// The wrong echo: `member` of an answer changed to another value (a string's
// last character, an integer plus one); a missing member stays missing.
void AlterEcho(Json& body, const std::string& member);

class FaultBoard {
public:
    void Add(Fault fault);
    void Clear();
    // The first rule for this target and key; uses up one of its count.
    std::optional<Fault> Take(std::string_view target, std::string_view key);
    Json List() const;

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

}  // namespace korvane::central
