#pragma once
// Private work folders of worker runs: "<prefix>{GUID}" in the user's
// temporary folder, created fresh for every run.
#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace korvane {

std::filesystem::path CreateWorkFolder(std::string_view prefix);
// Deletes the named files where they exist, then removes the folder when it
// is empty. Never throws.
void RemoveWorkFiles(const std::filesystem::path& folder, std::initializer_list<std::string_view> names);

}  // namespace korvane
