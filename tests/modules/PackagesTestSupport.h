#pragma once
// Package archives for the package engine tests, written byte by byte so a
// test can make them lie: any entry name, link entries, declared sizes that
// differ from the data.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct RawZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0100644;                  // st_mode in the upper external attributes
    bool deflate = false;
    std::optional<std::uint32_t> declaredSize;  // the size the headers claim
};

std::string BuildRawZip(const std::vector<RawZipEntry>& entries);

// A real ELF program (a copy of source) carrying a version block.
std::string VersionedProgram(const std::filesystem::path& folder, std::array<unsigned, 4> version,
                             const std::filesystem::path& source = "/bin/true");

}  // namespace korvane::test
