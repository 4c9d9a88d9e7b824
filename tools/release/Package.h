#pragma once
// A program package as published: the files in it and the ZIP with its
// runtime-files.json inventory.
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::release {

struct PackageFile {
    std::string name;  // "/"-separated path inside the package
    std::string content;
    unsigned mode = 0644;
};

// Writes the ZIP with the files and a runtime-files.json naming them all.
void WritePackage(const std::filesystem::path& zip, const std::vector<PackageFile>& files,
                  const std::string& version, int build);

// Reads a whole file; throws SetupError when it cannot.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace korvane::release
