/*
 * Builds test inputs for the package tests. BuildRawZip assembles a ZIP archive byte by byte: each
 * entry's local header and data, then a central directory that repeats each header with the
 * entry's Unix mode and offset, then the end record. Entries can be stored or raw-deflated, and a
 * test may declare an uncompressed size that differs from the data. VersionedProgram copies a
 * program and uses objcopy to place a serialized version resource in its section, reusing an
 * earlier copy of the same version and source.
 */
#include "PackagesTestSupport.h"

#include "ModulesTestSupport.h"
#include "common/Encoding.h"
#include "platform/Process.h"
#include "platform/Resources.h"

#include <zlib.h>

#include <chrono>

namespace korvane::test {
namespace {

// Writes little-endian, low byte first. Put32 therefore writes 0x12345678 as 78 56 34 12.
void Put16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::string Deflate(const std::string& data) {
    z_stream stream{};
    // A window of -15 makes zlib write raw deflate data with no zlib header or trailer, which is
    // what ZIP method 8 expects.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // Sizing the buffer from deflateBound lets a single Z_FINISH call finish the whole stream.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string BuildRawZip(const std::vector<RawZipEntry>& entries) {
    std::string zip;
    std::string central;
    for (const RawZipEntry& entry : entries) {
        const std::string stored = entry.deflate ? Deflate(entry.data) : entry.data;
        // The CRC covers the uncompressed data, as ZIP requires, not the stored bytes.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        // A declaredSize overrides the real uncompressed size in both headers, while the CRC and
        // the stored bytes stay true to the data.
        const std::uint32_t size = entry.declaredSize.value_or(static_cast<std::uint32_t>(entry.data.size()));
        // The local header's offset is recorded before writing, so the central entry can point
        // back at it.
        const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
        const unsigned method = entry.deflate ? 8 : 0;
        Put32(zip, 0x04034b50);
        Put16(zip, 20);
        Put16(zip, 0x0800);  // UTF-8 names
        Put16(zip, method);
        Put16(zip, 0);
        Put16(zip, 0x5821);
        Put32(zip, crc);
        Put32(zip, static_cast<std::uint32_t>(stored.size()));
        Put32(zip, size);
        Put16(zip, static_cast<unsigned>(entry.name.size()));
        Put16(zip, 0);
        zip += entry.name;
        zip += stored;

        Put32(central, 0x02014b50);
        Put16(central, (3u << 8) | 20);  // made on Unix
        Put16(central, 20);
        Put16(central, 0x0800);
        Put16(central, method);
        Put16(central, 0);
        Put16(central, 0x5821);
        Put32(central, crc);
        Put32(central, static_cast<std::uint32_t>(stored.size()));
        Put32(central, size);
        Put16(central, static_cast<unsigned>(entry.name.size()));
        // Extra-field length, comment length, start disk and internal attributes are all zero.
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        // The Unix mode goes in the high 16 bits of the external attributes, which matches the
        // "made on Unix" version above.
        Put32(central, static_cast<std::uint32_t>(entry.mode) << 16);
        Put32(central, offset);
        central += entry.name;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(zip.size());
    zip += central;
    // End of central directory: a single disk, the entry count twice, the directory's size and
    // offset, and no comment.
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<unsigned>(entries.size()));
    Put16(zip, static_cast<unsigned>(entries.size()));
    Put32(zip, static_cast<std::uint32_t>(central.size()));
    Put32(zip, centralOffset);
    Put16(zip, 0);
    return zip;
}

std::string VersionedProgram(const std::filesystem::path& folder, std::array<unsigned, 4> version,
                             const std::filesystem::path& source) {
    const std::string stem = "program-" + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                             std::to_string(version[2]) + "." + std::to_string(version[3]) + "-" +
                             source.filename().string();
    const std::filesystem::path exe = folder / stem;
    const std::filesystem::path table = folder / (stem + ".rsrc");
    // An existing file with this version and source name is reused, so each combination is built
    // once per folder.
    if (!std::filesystem::exists(exe)) {
        std::filesystem::copy_file(source, exe, std::filesystem::copy_options::overwrite_existing);
        platform::ResourceTable resources;
        resources.Add("RT_VERSION", "1", platform::BuildVersionBlock(version, {}));
        const Bytes bytes = resources.Serialize();
        WriteAll(table, std::string(bytes.begin(), bytes.end()));
        platform::ProcessStart start;
        start.program = KORVANE_TEST_OBJCOPY;
        // A program that carries a table already (a stand-in) gets this one instead.
        start.args = {"--remove-section", ".korvane.rsrc", "--add-section", ".korvane.rsrc=" + table.string(),
                      "--set-section-flags",
                      ".korvane.rsrc=noload,readonly", exe.string()};
        // A failed or timed-out objcopy shows up as a test failure, but the copied bytes are still
        // returned.
        EXPECT_EQ(platform::Process::Start(start).Wait(std::chrono::seconds(30)), 0);
    }
    return ReadAll(exe);
}

}  // namespace korvane::test
