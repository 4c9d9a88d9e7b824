#pragma once
// The Retry-After header: a number of seconds or an HTTP date.
#include <chrono>
#include <optional>
#include <string_view>

namespace korvane {

// The wait the header asks for (a date in the past asks for none); nothing
// for an empty or unreadable value.
std::optional<std::chrono::milliseconds> ParseKorvaneRetryAfter(std::string_view value,
                                                                std::chrono::system_clock::time_point now);

}  // namespace korvane
