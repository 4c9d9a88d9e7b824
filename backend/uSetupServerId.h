#pragma once
// The school's server in an access answer (the setup window's and the
// tablets window's PickOnyxServerId rule): one rule for every window.
#include "common/Json.h"

#include <cstdint>

namespace korvane {

// The id of the only element of `servers` that counts (aktywny 1, or no
// aktywny and local_server true), at least 1; 0 when none or several count,
// `servers` is not an array or an element is not an object. Ids and aktywny
// may be integers or decimal texts.
std::int64_t SchoolServerId(const Json& answer);

}  // namespace korvane
