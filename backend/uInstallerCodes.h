#pragma once
// The installer API's codes and the Polish messages shown for them: the
// central answers of the access resolution and every failed run's api_code
// are translated through this one table.
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kTeacherAuthRequiredCode = "INSTALL_TEACHER_AUTH_REQUIRED";

// The message for a code; any other or empty code gives `fallback`.
std::string TranslateInstallerCode(std::string_view code, std::string_view fallback);

}  // namespace korvane
