#pragma once
// The package engine's shared names.
#include <string>
#include <string_view>

namespace korvane {

// The display name of a package id; an unknown id is shown as itself.
std::string GetKorvaneProgramName(std::string_view id);

}  // namespace korvane
