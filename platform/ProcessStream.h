#pragma once
// Streaming a child's standard streams without holding the data: a dump
// flows from the tool's output into a sink, an archive flows from a source
// into the tool's input, and the error output is kept (bounded) meanwhile.
#include "platform/Process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace korvane::platform {

struct StreamOutcome {
    bool complete = false;       // the streams ended within the time
    bool inputRefused = false;   // the child closed its input before the source ended
    std::string errorOutput;     // at most the limit given
};

// Pumps the child's piped standard output into sink until it ends (standard
// input must be closed or not piped). The sink may throw; the pump then stops.
StreamOutcome StreamProcessOutput(Process& process, const std::function<void(std::span<const std::uint8_t>)>& sink,
                                  std::size_t maxErrorBytes, std::chrono::milliseconds timeout);

// Feeds the child's piped standard input from source (0 bytes: the end),
// closes it, and drains standard output (discarded) and error until both end.
StreamOutcome StreamProcessInput(Process& process, const std::function<std::size_t(std::span<std::uint8_t>)>& source,
                                 std::size_t maxErrorBytes, std::chrono::milliseconds timeout);

}  // namespace korvane::platform
