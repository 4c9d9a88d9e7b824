#pragma once
// One allowed request performed with libcurl: the answer streams to the
// output as it arrives (header line, then the raw body), bounded by the
// request's answer limit.
#include "net/uCentralConfig.h"
#include "net/uSetupHttpPolicy.h"

#include <chrono>
#include <string>

namespace korvane::net {

class HttpWorkerIo;

struct HttpTimeouts {
    // Name resolution (5 s) and connection (10 s) together.
    std::chrono::milliseconds connect{15000};
    // Sending or receiving with no byte moving.
    std::chrono::seconds stall{30};
};

struct TransferResult {
    bool headerWritten = false;
    std::string failure;  // empty: the header line and the whole body were written
};

TransferResult RelayHttpRequest(const AllowedRequest& request, const NetConfig& config,
                                const HttpTimeouts& timeouts, HttpWorkerIo& io);

}  // namespace korvane::net
