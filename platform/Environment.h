#pragma once
// The process environment. Only the platform layer reads it; what a run
// needs from it (test seams, the display) is asked for by name here.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// The variable's value; nothing when it is unset.
std::optional<std::string> EnvironmentValue(std::string_view name);
// The value when set and not empty.
std::optional<std::string> NonEmptyEnvironmentValue(std::string_view name);
void SetEnvironmentValue(std::string_view name, std::string_view value);

}  // namespace korvane::platform
