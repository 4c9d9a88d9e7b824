#pragma once
// The installation's machine-wide mutexes, taken without waiting. An
// ordinary user may hold one (it is theirs to lock as well): the refusal then
// names that process, so the person knows what to end.
#include "platform/NamedMutex.h"

#include <string>
#include <string_view>

namespace korvane {

// Takes the "Global\..." mutex now or throws SetupError with busy, followed
// by the holding process and its user when that is another user's process.
platform::NamedMutex TakeKorvaneMutexNow(std::string_view name, std::string_view busy);
// That refusal's sentence, for a caller that adds facts to the failure.
std::string KorvaneMutexBusyText(std::string_view name, std::string_view busy);

}  // namespace korvane
