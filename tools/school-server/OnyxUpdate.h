#pragma once
// "-setup-onyx-update <request> <result>": the tablet update check the
// installer asks the server program for. This reference server has no tablet
// releases of its own: "check" reports nothing available, "approve" records
// the approved items and reports them back.
#include <filesystem>

namespace korvane::srv {

// Writes the result file; returns the process exit code.
int RunOnyxUpdate(const std::filesystem::path& request, const std::filesystem::path& result);

}  // namespace korvane::srv
