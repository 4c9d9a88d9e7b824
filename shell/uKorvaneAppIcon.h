#pragma once
// The build identity shown in window captions.
#include "platform/Resources.h"

#include <optional>
#include <string>

namespace korvane {

inline constexpr const char* kWorkingBuild = "kompilacja robocza";

// "kompilacja robocza", or "a.b.c — build n" from a valid version block,
// followed by " · " + KorvaneTask when that string is longer than one character.
std::string BuildIdentityText(const std::optional<platform::VersionBlock>& block);
// The identity of the running executable, read once.
const std::string& OwnBuildIdentity();

}  // namespace korvane
