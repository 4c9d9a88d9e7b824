#pragma once
// The fixed destination policy of the HTTP worker: which requests may leave
// the machine, with which pin and answer limit. A pure function of the
// request, so every row and every refusal is checked by a table.
#include "common/Encoding.h"
#include "net/uSetupHttpFraming.h"
#include "net/uSetupHttpUrl.h"

#include <cstdint>
#include <string>
#include <variant>

namespace korvane::net {

enum class HttpRow {
    PinnedSchoolIdentity,
    PinnedSalInstallStatus,
    RelayIdentity,
    LocalSchoolHealth,
    TunnelHealth,
    CentralDownloads,
    CentralInstallerApi,
};

inline constexpr std::uint64_t kAnswerLimitDefault = 65536;
inline constexpr std::uint64_t kAnswerLimitIdentity = 4096;
inline constexpr std::uint64_t kAnswerLimitCentralGet = 5368709120ULL;  // 5 GiB
inline constexpr std::size_t kMaxRequestBodyBytes = 65536;

struct AllowedRequest {
    HttpRow row = HttpRow::PinnedSchoolIdentity;
    HttpUrl url;
    std::string method;        // "GET" or "POST"
    std::string pin;           // the pinned row's expected certificate hash, else empty
    Bytes body;                // decoded
    bool centralHost = false;  // the host is a central platform host
    bool useProxy = false;     // the environment's proxy may be used
    std::uint64_t answerLimit = kAnswerLimitDefault;
    // A resumable download (central downloads only): see HttpRequest.
    std::optional<std::uint64_t> rangeFrom;
    std::string ifRange;
};

struct Refusal {
    std::string message;
};

// The rows whose server is trusted through the certificate pin alone.
inline bool IsPinnedRow(HttpRow row) {
    return row == HttpRow::PinnedSchoolIdentity || row == HttpRow::PinnedSalInstallStatus;
}

// The allowed request, or the refusal text ("Destination refused",
// "Invalid certificate pin", "Invalid request body"). Only a central
// download may ask for a range ("Invalid request" elsewhere).
std::variant<AllowedRequest, Refusal> CheckHttpRequest(const HttpRequest& request);

}  // namespace korvane::net
