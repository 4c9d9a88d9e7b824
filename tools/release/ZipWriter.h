#pragma once
// Writes a package ZIP with fixed entry times, so that the same files give
// the same bytes (and the same SHA-256) on every build.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::release {

class ZipWriter {
public:
    // Creates the archive; an existing file is replaced. Throws SetupError.
    explicit ZipWriter(const std::filesystem::path& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // name: "/"-separated path inside the archive; mode: Unix permission bits.
    void Add(std::string_view name, std::string content, unsigned mode = 0644);
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::release
