/*
 * Stores a SetupError's message and call site and adds data by key. DescribeError shows Kind only
 * for SetupError and its derived kinds.
 */
#include "common/Errors.h"

namespace korvane {

SetupError::SetupError(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

// A repeated key replaces its earlier value.
SetupError& SetupError::With(std::string_view key, Json value) {
    data_[std::string(key)] = std::move(value);
    return *this;
}

std::string DescribeError(const std::exception& error) {
    if (const auto* setup = dynamic_cast<const SetupError*>(&error)) {
        return std::string(setup->Kind()) + ": " + setup->what();
    }
    return std::string("Exception: ") + error.what();
}

}  // namespace korvane
