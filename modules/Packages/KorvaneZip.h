#pragma once
// Reading a package ZIP (libzip): the entries as the central directory
// declares them, and one entry's bytes into a file with a bound on what is
// actually written, whatever the headers claim.
#include "platform/StreamFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct KorvaneZipEntry {
    std::uint64_t index = 0;
    std::string name;             // UTF-8
    std::uint64_t size = 0;       // declared uncompressed size
    bool directory = false;       // the name ends with "/"
    std::uint32_t externalAttributes = 0;
    bool unixAttributes = false;  // made on a Unix system: the upper 16 bits are a st_mode
};

class KorvaneZipReader {
public:
    // The archive as it was checked: read through the held file's own
    // descriptor, never opened again by name. Throws SetupError when the
    // archive cannot be opened or is inconsistent.
    explicit KorvaneZipReader(const platform::HeldFile& archive);
    ~KorvaneZipReader();
    KorvaneZipReader(const KorvaneZipReader&) = delete;
    KorvaneZipReader& operator=(const KorvaneZipReader&) = delete;

    const std::vector<KorvaneZipEntry>& Entries() const { return entries_; }

    // Writes the entry into out and returns the byte count, or nothing as
    // soon as more than limit bytes came out of it (reading stops there).
    // Throws SetupError for damaged data.
    std::optional<std::uint64_t> Extract(const KorvaneZipEntry& entry, platform::StreamFile& out,
                                         std::uint64_t limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<KorvaneZipEntry> entries_;
};

}  // namespace korvane
