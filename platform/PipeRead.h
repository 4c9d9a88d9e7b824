#pragma once
// Reading a pipe (a child's output) with a bound on how long one read waits,
// so a stalled writer can be given up on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::platform {

// Waits at most timeout (negative: without limit) for bytes on fd, then reads
// what is there, up to out.size(). Returns the count, 0 at the end of the
// stream, nothing when no byte arrived in time. Throws SetupError when
// reading fails.
std::optional<std::size_t> ReadPipeWithin(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds timeout);

}  // namespace korvane::platform
