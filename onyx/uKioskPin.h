#pragma once
// The school's kiosk exit PIN as the tablets receive it: never the PIN, only
// a salted PBKDF2-HMAC-SHA256 record built from it on this computer.
#include "common/Json.h"

#include <string>
#include <string_view>

namespace korvane::onyx {

inline constexpr int kKioskPinIterations = 210'000;

// 4 to 12 ASCII digits.
bool IsValidKioskPin(std::string_view pin);

// 64 lower-case hex digits; throws SetupError "PIN wyjścia musi mieć od 4 do
// 12 cyfr." for an invalid PIN or a salt that is not 32 lower-case hex digits.
std::string HashKioskPin(std::string_view pin, std::string_view saltHex);

// {"schema":1,"algorithm":"pbkdf2-sha256","iterations":210000,"salt":..,"hash":..}
// with a fresh random salt.
Json BuildKioskPinRecord(std::string_view pin);

}  // namespace korvane::onyx
