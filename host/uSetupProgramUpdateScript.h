#pragma once
// The program update script of the worker host: the check or the update of
// one installed program, for the program update window. The result goes to
// "result.txt" in the work folder (the check's {action, message, notice} as
// JSON, the update's sentence as text, a failure's message), the failure's
// stage and error kinds to "diagnostic.txt".
#include "common/Json.h"
#include "platform/OwnedFolder.h"

#include <string_view>

namespace korvane {

inline constexpr std::string_view kProgramUpdateScript = "update.json";
inline constexpr std::string_view kProgramUpdateOperation = "program-update";

// script: {"operation": "program-update", "target": executable path,
// "check": true for the plan only, "repair": true to put a folder an
// interrupted update left back in order}. Exit code 0 or 1.
int RunProgramUpdateScript(const platform::OwnedFolder& folder, const Json& script);

}  // namespace korvane
