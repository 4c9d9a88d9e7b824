#pragma once
// What the download functions reach the central platform through: the
// transport, the clock they measure, wait and date Retry-After by, and the
// jitter that scatters retries. Tests pass their own, so no test ever waits
// for a real back-off.
#include "modules/Downloads/KorvaneTransport.h"
#include "platform/Clock.h"

#include <chrono>
#include <functional>
#include <memory>

namespace korvane {

struct KorvaneReleaseTrust;

// 0 to 499 ms from the system's random source.
std::chrono::milliseconds KorvaneRandomJitter();

struct KorvaneNetwork {
    KorvaneTransport& transport;
    platform::Clock& clock;
    std::function<std::chrono::milliseconds()> jitter = KorvaneRandomJitter;
    // The release keys and rollback record manifests are checked against;
    // none: manifests are taken as served (KorvaneReleaseTrust.h).
    std::shared_ptr<KorvaneReleaseTrust> trust;
};

}  // namespace korvane
