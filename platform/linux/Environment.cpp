/*
 * Reads and sets process environment variables through getenv and setenv, copying values into
 * strings; setting always overwrites and throws SetupError with the strerror text on failure.
 */
#include "platform/Environment.h"

#include "common/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::platform {

std::optional<std::string> EnvironmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An empty value counts as unset: NAME= gives std::nullopt.
std::optional<std::string> NonEmptyEnvironmentValue(std::string_view name) {
    std::optional<std::string> value = EnvironmentValue(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void SetEnvironmentValue(std::string_view name, std::string_view value) {
    if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        throw SetupError("Nie udalo sie ustawic zmiennej srodowiska " + std::string(name) + ": " +
                         std::strerror(errno));
    }
}

}  // namespace korvane::platform
