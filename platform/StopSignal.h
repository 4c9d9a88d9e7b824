#pragma once
// The request to end a long-running headless mode (a service being stopped,
// or Ctrl+C in a terminal): SIGTERM, SIGINT and SIGHUP on Linux.
#include <chrono>

namespace korvane::platform {

class StopSignals {
public:
    // Holds the requests back from their default action in this thread, so
    // they wait to be taken by Wait. Make it before any thread starts.
    StopSignals();
    ~StopSignals();  // restores the previous mask
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // True when a stop was requested within timeout.
    bool Wait(std::chrono::milliseconds timeout);

private:
    unsigned char previous_[128];  // the saved signal mask
};

}  // namespace korvane::platform
