/*
 * Stores Windows-style resources in a table inside a named ELF section, and reads them back.
 * FindSection reads only the ELF64 headers and the section name table to locate ".korvane.rsrc".
 * ReadSection loads that section within size bounds, and ResourceTable::Parse decodes the table of
 * type, name and data entries that Serialize writes. The version resource, a fixed 52-byte block
 * followed by string triples, is written by BuildVersionBlock and decoded by ParseVersionBlock.
 * ReadVersionBlock chains these together for one file.
 */
#include "platform/Resources.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvane::platform {
namespace {

// Table layout, all little-endian: magic, version and entry count as 32-bit values. Each entry
// then has a type and a name, each a 16-bit length plus bytes, followed by a 32-bit data length
// plus the data.
constexpr std::array<std::uint8_t, 4> kTableMagic = {'K', 'R', 'S', 'C'};
constexpr std::uint32_t kTableVersion = 1;
constexpr std::uint32_t kVersionSignature = 0xFEEF04BD;
// Thirteen 32-bit words.
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::string_view kStringTable = "040904b0";

// Bounds on what a file may make us read; anything beyond is not our table.
constexpr std::uint64_t kMaxTableBytes = 128u << 20;
// These caps bound what a damaged file can make us allocate: the section count, the total section
// header bytes and the table size.
constexpr std::uint64_t kMaxSectionCount = 1u << 16;
constexpr std::uint64_t kMaxHeaderBytes = 4u << 20;
constexpr std::string_view kSectionName = ".korvane.rsrc";

// The ELF64 header and section header are 64 bytes each. Section type 8 (SHT_NOBITS) has no bytes
// in the file. An e_shstrndx of 0xFFFF means the real index sits in section 0.
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint16_t kShnXindex = 0xFFFF;

// Little-endian reads that never pass the end of the data.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    // Cannot underflow, because Take only moves pos_ within the data.
    std::size_t Left() const { return data_.size() - pos_; }

    // On failure, neither the position nor out changes.
    bool Take(std::size_t size, std::span<const std::uint8_t>& out) {
        if (size > Left()) return false;
        out = data_.subspan(pos_, size);
        pos_ += size;
        return true;
    }
    template <typename T>
    bool Number(T& value) {
        std::span<const std::uint8_t> bytes;
        if (!Take(sizeof(T), bytes)) return false;
        value = 0;
        // Byte i is shifted by 8*i. For example, the bytes 01 02 read as uint16 give 0x0201.
        for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(bytes[i]) << (8 * i));
        return true;
    }
    // The length is 16-bit, so a text holds at most 65535 bytes.
    bool Text16(std::string& text) {
        std::uint16_t size = 0;
        std::span<const std::uint8_t> bytes;
        if (!Number(size) || !Take(size, bytes)) return false;
        text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Gives 0 when fewer than sizeof(T) bytes follow the offset.
template <typename T>
T At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    Reader reader(bytes.subspan(offset));
    T value = 0;
    reader.Number(value);
    return value;
}

template <typename T>
void Put(Bytes& out, T value) {
    // Least significant byte first, the reverse of Reader::Number.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Throws rather than writing a length that would wrap.
void PutText16(Bytes& out, std::string_view text, std::string_view what) {
    if (text.size() > 0xFFFF) throw SetupError("Zasób jest za duży: " + std::string(what) + ".");
    Put<std::uint16_t>(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint32_t link = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// ELF64 section header offsets: name 0, type 4, offset 24, size 32, link 40.
Section SectionAt(std::span<const std::uint8_t> header) {
    return {At<std::uint32_t>(header, 0), At<std::uint32_t>(header, 4), At<std::uint32_t>(header, 40),
            At<std::uint64_t>(header, 24), At<std::uint64_t>(header, 32)};
}

// Compares size with the room left instead of adding offset and size. For example, offset 100 and
// size 2^64-50 in a 1000-byte file would wrap as a sum, but exceed the 900 bytes left here.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

// ReadExactAt reports success as 0.
bool ReadAt(int fd, Bytes& out, std::uint64_t offset, std::uint64_t size) {
    out.resize(static_cast<std::size_t>(size));
    return ReadExactAt(fd, out, offset) == 0;
}

// Where the named section lies in an ELF64 little-endian file: only the
// headers are read, each checked against the file size first.
std::optional<SectionSpan> FindSection(int fd, std::uint64_t fileSize, std::string_view wanted) {
    Bytes elf;
    if (fileSize < kElfHeaderSize || !ReadAt(fd, elf, 0, kElfHeaderSize)) return std::nullopt;
    // The first seven ident bytes: magic, class 2 (64-bit), data 1 (little-endian), version 1.
    static constexpr std::uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little endian */, 1};
    if (!std::equal(std::begin(kIdent), std::end(kIdent), elf.begin())) return std::nullopt;
    // e_shoff is at 0x28, e_shentsize at 0x3A, e_shnum at 0x3C and e_shstrndx at 0x3E.
    const auto shoff = At<std::uint64_t>(elf, 0x28);
    const auto shentsize = At<std::uint16_t>(elf, 0x3A);
    std::uint64_t shnum = At<std::uint16_t>(elf, 0x3C);
    std::uint32_t shstrndx = At<std::uint16_t>(elf, 0x3E);
    // Smaller entries could not hold the fields read. Larger entries are stepped over by
    // shentsize.
    if (shoff == 0 || shentsize < kSectionHeaderSize || !Within(shoff, shentsize, fileSize)) return std::nullopt;

    if (shnum == 0 || shstrndx == kShnXindex) {  // extended numbering lives in section 0
        Bytes first;
        if (!ReadAt(fd, first, shoff, kSectionHeaderSize)) return std::nullopt;
        const Section zero = SectionAt(first);
        if (shnum == 0) shnum = zero.size;
        if (shstrndx == kShnXindex) shstrndx = zero.link;
    }
    if (shnum == 0 || shnum > kMaxSectionCount || shstrndx >= shnum) return std::nullopt;
    // With shnum at most 65536 and shentsize at most 65535, the product fits easily; the 4 MiB cap
    // still limits the read.
    const std::uint64_t headerBytes = shnum * shentsize;
    if (headerBytes > kMaxHeaderBytes || !Within(shoff, headerBytes, fileSize)) return std::nullopt;
    Bytes headers;
    if (!ReadAt(fd, headers, shoff, headerBytes)) return std::nullopt;

    auto section = [&](std::uint64_t index) {
        // index is below shnum, so the subspan stays inside headers.
        return SectionAt(std::span<const std::uint8_t>(headers).subspan(index * shentsize, kSectionHeaderSize));
    };
    const Section names = section(shstrndx);
    if (names.type == kShtNobits || !Within(names.offset, names.size, fileSize)) return std::nullopt;

    // The name with its terminator, so a longer name with the same start never matches.
    std::string key(wanted);
    // Including the NUL means ".korvane.rsrc2" is not taken for ".korvane.rsrc".
    key.push_back('\0');
    Bytes name;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const Section candidate = section(i);
        // Skips entries whose name offset leaves too few bytes in the name table for the key.
        if (candidate.name > names.size || names.size - candidate.name < key.size()) continue;
        if (!ReadAt(fd, name, names.offset + candidate.name, key.size())) return std::nullopt;
        if (std::memcmp(name.data(), key.data(), key.size()) != 0) continue;
        // A section with the right name that is empty in the file or out of bounds ends the search
        // with nullopt.
        if (candidate.type == kShtNobits || !Within(candidate.offset, candidate.size, fileSize)) return std::nullopt;
        return SectionSpan{candidate.offset, candidate.size};
    }
    return std::nullopt;
}

// The bytes of our resource section.
std::optional<Bytes> ReadSection(int fd, std::uint64_t fileSize) {
    const std::optional<SectionSpan> span = FindSection(fd, fileSize, kSectionName);
    // Sections over 128 MiB are not read.
    if (!span || span->size > kMaxTableBytes) return std::nullopt;
    Bytes data;
    if (!ReadAt(fd, data, span->offset, span->size)) return std::nullopt;
    return data;
}

}  // namespace

std::optional<Bytes> ResourceTable::Find(std::string_view type, std::string_view name) const {
    // Resource names and types compare without regard to case, as on Windows.
    for (const auto& entry : entries_) {
        // Returns a copy of the data of the first match.
        if (EqualsIgnoreAsciiCase(entry.type, type) && EqualsIgnoreAsciiCase(entry.name, name)) return entry.data;
    }
    return std::nullopt;
}

// A matching entry keeps its place in the table; new entries go to the end.
void ResourceTable::Add(std::string type, std::string name, Bytes data) {
    for (auto& entry : entries_) {
        if (EqualsIgnoreAsciiCase(entry.type, type) && EqualsIgnoreAsciiCase(entry.name, name)) {
            entry.data = std::move(data);
            return;
        }
    }
    entries_.push_back({std::move(type), std::move(name), std::move(data)});
}

std::optional<ResourceTable> ResourceTable::Parse(std::span<const std::uint8_t> table) {
    Reader reader(table);
    std::span<const std::uint8_t> magic;
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    if (!reader.Take(kTableMagic.size(), magic) || !std::equal(magic.begin(), magic.end(), kTableMagic.begin()) ||
        !reader.Number(version) || version != kTableVersion || !reader.Number(count)) {
        return std::nullopt;
    }
    constexpr std::size_t kSmallestEntry = 2 + 2 + 4;
    // Each entry needs at least 8 bytes (two text lengths and a data size). For example, 20 bytes
    // left allow at most 2 entries. The count is rejected before reserve can allocate for it.
    if (count > reader.Left() / kSmallestEntry) return std::nullopt;
    ResourceTable result;
    result.entries_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ResourceEntry entry;
        std::uint32_t size = 0;
        std::span<const std::uint8_t> data;
        if (!reader.Text16(entry.type) || !reader.Text16(entry.name) || !reader.Number(size) ||
            !reader.Take(size, data)) {
            return std::nullopt;
        }
        entry.data.assign(data.begin(), data.end());
        result.entries_.push_back(std::move(entry));
    }
    // Trailing bytes make the whole table invalid.
    if (reader.Left() != 0) return std::nullopt;
    return result;
}

Bytes ResourceTable::Serialize() const {
    Bytes out(kTableMagic.begin(), kTableMagic.end());
    Put<std::uint32_t>(out, kTableVersion);
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(entries_.size()));
    for (const auto& entry : entries_) {
        PutText16(out, entry.type, entry.type);
        PutText16(out, entry.name, entry.name);
        if (entry.data.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw SetupError("Zasób jest za duży: " + entry.name + ".");
        }
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(entry.data.size()));
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    return out;
}

std::optional<SectionSpan> FindElfSection(int fd, std::string_view name) {
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FindSection(fd, static_cast<std::uint64_t>(info.st_size), name);
}

std::optional<ResourceTable> ReadResourceTable(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::optional<Bytes> section = ReadSection(fd.Get(), static_cast<std::uint64_t>(info.st_size));
    if (!section) return std::nullopt;
    return ResourceTable::Parse(*section);
}

std::optional<VersionBlock> ParseVersionBlock(std::span<const std::uint8_t> data) {
    if (data.size() < kFixedInfoSize) return std::nullopt;
    Reader reader(data);
    std::uint32_t fixed[kFixedInfoSize / 4] = {};
    // The size was checked to be at least 52 bytes, so all 13 reads succeed.
    for (auto& word : fixed) reader.Number(word);
    VersionBlock block;
    block.signature = fixed[0];
    if (block.signature != kVersionSignature) return std::nullopt;
    // Words 2 and 3 hold the file version, most significant half first.
    block.fileVersionMS = fixed[2];
    block.fileVersionLS = fixed[3];
    block.fixedSize = kFixedInfoSize;

    std::uint32_t count = 0;
    if (!reader.Number(count)) return std::nullopt;
    constexpr std::size_t kSmallestString = 3 * 2;
    // Each string triple needs at least 6 bytes for its three lengths.
    if (count > reader.Left() / kSmallestString) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string table, name, value;
        if (!reader.Text16(table) || !reader.Text16(name) || !reader.Text16(value)) return std::nullopt;
        // A repeated table and name pair keeps the last value.
        block.strings[table][name] = value;
    }
    if (reader.Left() != 0) return std::nullopt;
    return block;
}

Bytes BuildVersionBlock(std::array<unsigned, 4> version, const std::map<std::string, std::string>& strings040904b0) {
    for (unsigned part : version) {
        if (part > 0xFFFF) throw SetupError("Nieprawidłowy numer wersji: " + std::to_string(part) + ".");
    }
    // For example, {1,2,3,4} gives ms 0x00010002 and ls 0x00030004.
    const std::uint32_t ms = version[0] << 16 | version[1];
    const std::uint32_t ls = version[2] << 16 | version[3];
    // VS_FIXEDFILEINFO: signature, struct version, file and product versions,
    // flags mask, flags, OS (NT, 32-bit Windows), type (application), subtype, date.
    const std::uint32_t fixed[kFixedInfoSize / 4] = {kVersionSignature, 0x00010000, ms, ls, ms, ls, 0x3F, 0,
                                                     0x00040004,        1,          0,  0,  0};
    Bytes out;
    for (std::uint32_t word : fixed) Put(out, word);
    // Every pair is written under kStringTable, so the count equals the map size.
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(strings040904b0.size()));
    for (const auto& [name, value] : strings040904b0) {
        PutText16(out, kStringTable, kStringTable);
        PutText16(out, name, name);
        PutText16(out, value, name);
    }
    return out;
}

std::optional<VersionBlock> ReadVersionBlock(const std::filesystem::path& file) {
    std::optional<ResourceTable> table = ReadResourceTable(file);
    if (!table) return std::nullopt;
    std::optional<Bytes> block = table->Find("RT_VERSION", "1");
    if (!block) return std::nullopt;
    return ParseVersionBlock(*block);
}

}  // namespace korvane::platform
