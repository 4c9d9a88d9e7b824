#pragma once
// Copies a built program and gives the copy the version block of a release
// (file version a.b.c.build and its strings); every other resource of the
// program (contracts, channel, icon) is kept.
#include <array>
#include <filesystem>
#include <map>
#include <string>

namespace korvane::release {

struct StampRequest {
    std::filesystem::path source;
    std::filesystem::path target;
    std::array<unsigned, 4> version{};
    std::map<std::string, std::string> strings;  // replaces the block's strings when not empty
    std::filesystem::path objcopy = "/usr/bin/objcopy";
};

// Throws SetupError when the source has no resource table or objcopy fails.
void StampProgram(const StampRequest& request);

}  // namespace korvane::release
