#pragma once
// Where a package, receipt or journal path may lead inside a program folder,
// and which paths a package may never install, replace or remove.
#include <filesystem>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kKorvaneInvalidPackagePath = "Nieprawidlowa sciezka w paczce.";
inline constexpr std::string_view kKorvaneForbiddenFileName = "Niedozwolona nazwa pliku.";
inline constexpr std::string_view kKorvaneOutsideFolder = "Sciezka poza katalogiem instalacji.";
inline constexpr std::string_view kKorvaneLinkInFolder = "Dowiazanie w katalogu instalacji.";

// Resolve-PackagePath: the full path of relative below root, after the path
// rules; a symbolic link anywhere on the way (root's ancestors included) is
// refused, a missing element is allowed. Throws SetupError.
std::filesystem::path ResolvePackagePath(const std::filesystem::path& root, std::string_view relative);

// Test-ProtectedPackagePath: configuration, logs, data, private folders,
// dot-files and protected secrets.
bool TestProtectedPackagePath(std::string_view component, std::string_view relative);

}  // namespace korvane
