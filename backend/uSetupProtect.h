#pragma once
// Protected value texts: "dpapi:" + Base64 of a current-user protection blob,
// and the doubly protected "dpapi-machine-user:" form that is only read.
#include "common/SecretText.h"

#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";
inline constexpr std::string_view kMachineUserPrefix = "dpapi-machine-user:";

// Protects for the current user with the description "KorvaneSRV".
std::string ProtectText(std::string_view plain);
// Accepts both forms; throws SetupError with the exact refusal message.
SecretText UnprotectText(std::string_view value);
// 64 upper-case hexadecimal digits from 32 random bytes.
SecretText NewRandomKey();

}  // namespace korvane
