#pragma once
// The automatic SAL update script of the worker host (run by
// --sal-auto-update in its root-only worker folder): the update's sentence
// or failure lands in "update.txt" of the SAL updates folder, stamped with
// the local time.
#include "common/Json.h"
#include "platform/OwnedFolder.h"

#include <string_view>

namespace korvane {

inline constexpr std::string_view kSalAutoUpdateOperation = "sal-auto-update";

// script: {"operation": "sal-auto-update", "executable": the SAL program}.
// Exit code 0 when the update ran to its end, 1 when it failed.
int RunSalAutoUpdateScript(const platform::OwnedFolder& folder, const Json& script);

}  // namespace korvane
