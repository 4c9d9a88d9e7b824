#pragma once
// What the download functions reach the central platform through: the
// transport, and the time they measure, wait and scatter retries by. Tests
// pass their own, so no test ever waits for a real back-off.
#include "modules/Downloads/KorvaneTransport.h"

#include <chrono>

namespace korvane {

class KorvaneDownloadTiming {
public:
    virtual ~KorvaneDownloadTiming() = default;
    virtual std::chrono::steady_clock::time_point Ticks() = 0;
    virtual std::chrono::system_clock::time_point UtcNow() = 0;  // for Retry-After dates
    virtual void Pause(std::chrono::milliseconds duration) = 0;
    virtual std::chrono::milliseconds Jitter() = 0;  // 0 to 499 ms
};

// The process's clocks, a real sleep and random jitter.
KorvaneDownloadTiming& SystemDownloadTiming();

struct KorvaneNetwork {
    KorvaneTransport& transport;
    KorvaneDownloadTiming& timing;
};

}  // namespace korvane
