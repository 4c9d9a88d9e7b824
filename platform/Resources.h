#pragma once
// The resource table of our executables: an ELF section ".korvane.rsrc"
// added at build time. Read from any file without running it.
//
// Table layout (little endian): "KRSC", u32 version (1), u32 count, then per
// entry: u16 type length, type bytes, u16 name length, name bytes, u32 data
// length, data bytes. Types are "RT_VERSION", "RT_RCDATA", "RT_ICON".
//
// RT_VERSION "1" holds the version block: the 52-byte fixed part
// (VS_FIXEDFILEINFO: signature 0xFEEF04BD, struct version, file version MS
// and LS, product version MS and LS, flags mask, flags, OS, type, subtype,
// date MS and LS), then u32 string count and per string: u16 length and the
// "040904b0" table key, u16 length and the name, u16 length and the value
// (UTF-8).
#include "common/Encoding.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

struct ResourceEntry {
    std::string type;
    std::string name;
    Bytes data;
};

class ResourceTable {
public:
    // Types and names compare without regard to ASCII case, as on Windows.
    std::optional<Bytes> Find(std::string_view type, std::string_view name) const;
    const std::vector<ResourceEntry>& Entries() const { return entries_; }
    static std::optional<ResourceTable> Parse(std::span<const std::uint8_t> table);
    Bytes Serialize() const;
    void Add(std::string type, std::string name, Bytes data);  // replaces an entry of that type and name

private:
    std::vector<ResourceEntry> entries_;
};

// Where a named section of an ELF64 file lies: offset and size of its bytes
// in the file. Nothing when the descriptor is not a regular ELF64 file or
// has no such section with contents. Other sections (a module carried in the
// executable) are found the same way as the resource table.
struct SectionSpan {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
std::optional<SectionSpan> FindElfSection(int fd, std::string_view name);

// Nothing when the file is not ELF, has no table, or the table is damaged.
std::optional<ResourceTable> ReadResourceTable(const std::filesystem::path& file);

struct VersionBlock {
    std::uint32_t signature = 0;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::size_t fixedSize = 0;  // bytes of the fixed part present
    // "040904b0" -> name -> value
    std::map<std::string, std::map<std::string, std::string>> strings;

    unsigned Major() const { return fileVersionMS >> 16; }
    unsigned Minor() const { return fileVersionMS & 0xFFFF; }
    unsigned Release() const { return fileVersionLS >> 16; }
    unsigned Build() const { return fileVersionLS & 0xFFFF; }
};

std::optional<VersionBlock> ParseVersionBlock(std::span<const std::uint8_t> data);
Bytes BuildVersionBlock(std::array<unsigned, 4> version,
                        const std::map<std::string, std::string>& strings040904b0);
// The version block of a file's resource table.
std::optional<VersionBlock> ReadVersionBlock(const std::filesystem::path& file);

}  // namespace korvane::platform
