/*
 * Checks the resource table format: serializing and parsing, case-insensitive lookup, replacement
 * of an entry on Add, and rejection of cut or altered bytes. It also checks building and parsing
 * the version block that the table carries under RT_VERSION "1". The ElfResources fixture copies
 * /bin/true for each test and uses objcopy to add the serialized table as a section.
 * ReadResourceTable and ReadVersionBlock then read it back, and damaged sections, damaged files
 * and lying ELF section headers must give nullopt rather than a partial result.
 */
#include "platform/Resources.h"

#include "common/Errors.h"
#include "platform/Process.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plain byte-for-byte copies with no text encoding, used to store text as entry data and to
// compare entry data as text.
Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Four entries of three types. The RT_VERSION entry named "1" is where ReadVersionBlock finds
// build 17 and the task "T-42".
ResourceTable SampleTable() {
    ResourceTable table;
    table.Add("RT_VERSION", "1", BuildVersionBlock({0, 9, 9, 17}, {{"KorvaneTask", "T-42"}, {"FileVersion", "0.9.9.17"}}));
    table.Add("RT_RCDATA", "KORVANE_SETUP_CHANNEL", AsBytes("stable"));
    table.Add("RT_RCDATA", "KORVANE_SCHOOL_CONTRACTS", AsBytes("{\"schema\":12}"));
    table.Add("RT_ICON", "MAINICON", Bytes{0x89, 'P', 'N', 'G', 0, 0xFF});
    return table;
}

TEST(ResourceTable, RoundTripAndLookUpIgnoringCase) {
    const ResourceTable table = SampleTable();
    // Serializing the parsed table again must give the same bytes, so Parse keeps every entry and
    // its order.
    const Bytes bytes = table.Serialize();
    auto parsed = ResourceTable::Parse(bytes);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->Entries().size(), 4u);
    EXPECT_EQ(parsed->Serialize(), bytes);
    EXPECT_EQ(AsString(*parsed->Find("RT_RCDATA", "korvane_setup_channel")), "stable");
    EXPECT_EQ(parsed->Find("RT_ICON", "MAINICON")->size(), 6u);
    // A lookup must match both the type and the name. Asking for an existing name under another
    // type, or for a mere prefix of a name, gives nullopt.
    EXPECT_EQ(parsed->Find("RT_RCDATA", "MAINICON"), std::nullopt);
    EXPECT_EQ(parsed->Find("RT_RCDATA", "KORVANE_SETUP"), std::nullopt);

    ResourceTable replaced = *parsed;
    // Adding with the same type and name in another letter case replaces the entry's data: the
    // count stays 4 and the lookup returns "beta".
    replaced.Add("rt_rcdata", "Korvane_Setup_Channel", AsBytes("beta"));
    EXPECT_EQ(replaced.Entries().size(), 4u);
    EXPECT_EQ(AsString(*replaced.Find("RT_RCDATA", "KORVANE_SETUP_CHANNEL")), "beta");

    const Bytes empty = ResourceTable().Serialize();
    // An empty table serializes to 12 bytes, its header alone. The damaged-table cases below put
    // the magic at byte 0, the version at byte 4 and the entry count at byte 8.
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_TRUE(ResourceTable::Parse(empty)->Entries().empty());
}

TEST(ResourceTable, DamagedTablesAreRefused) {
    const Bytes good = SampleTable().Serialize();
    // Every cut short of the whole table.
    for (std::size_t size = 0; size < good.size(); ++size) {
        // Every shorter prefix, from 0 bytes up to one byte short, must be refused, so each length
        // field is checked against the bytes that remain.
        EXPECT_EQ(ResourceTable::Parse(std::span(good).first(size)), std::nullopt) << size;
    }
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    // The count is little-endian. Writing 5 into byte 8 turns a count of 4 into 5, one more than
    // there are entries, and writing 0x7F into byte 11 makes the count larger than the data could
    // hold. Byte 13 falls inside the first entry's type length.
    const std::pair<const char*, Bytes> cases[] = {
        {"magic", changed(0, 'X')},
        {"version", changed(4, 2)},
        {"count larger than the entries", changed(8, 5)},
        {"count beyond the size", changed(11, 0x7F)},
        {"first type length", changed(13, 0xFF)},
        {"trailing byte", trailing},
    };
    for (const auto& [what, bytes] : cases) EXPECT_EQ(ResourceTable::Parse(bytes), std::nullopt) << what;
}

TEST(VersionBlock, BuildAndParse) {
    // 65535 in one part builds fine, while 65536 throws SetupError, so each version part must fit
    // in 16 bits. The non-ASCII value checks that strings keep their bytes.
    const Bytes block = BuildVersionBlock({1, 2, 65535, 17}, {{"KorvaneTask", "zadanie ż"}});
    auto parsed = ParseVersionBlock(block);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->signature, 0xFEEF04BDu);
    EXPECT_EQ(parsed->fixedSize, 52u);
    EXPECT_EQ(parsed->Major(), 1u);
    EXPECT_EQ(parsed->Minor(), 2u);
    EXPECT_EQ(parsed->Release(), 65535u);
    EXPECT_EQ(parsed->Build(), 17u);
    EXPECT_EQ(parsed->strings.at("040904b0").at("KorvaneTask"), "zadanie ż");
    // The failure is a SetupError from building, not an empty result.
    EXPECT_THROW(BuildVersionBlock({1, 65536, 0, 0}, {}), SetupError);
}

TEST(VersionBlock, RefusesShortFixedPartWrongSignatureAndBrokenStrings) {
    // The fixed part is 52 bytes long (fixedSize), and the string count follows right after it at
    // byte 52.
    const Bytes good = BuildVersionBlock({0, 9, 9, 17}, {{"KorvaneTask", "x"}});
    Bytes wrongSignature = good;
    // Flipping the lowest bit of byte 0 is enough to break the signature.
    wrongSignature[0] ^= 1;
    Bytes hugeCount = good;
    // Setting byte 55, inside the string count, to 0x10 makes the count larger than the strings
    // present in the block.
    hugeCount[52 + 3] = 0x10;
    Bytes trailing = good;
    trailing.push_back(0);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"short fixed part", Bytes(good.begin(), good.begin() + 51)},
        {"no string count", Bytes(good.begin(), good.begin() + 52)},
        {"cut string", Bytes(good.begin(), good.end() - 1)},
        {"wrong signature", wrongSignature},
        {"string count beyond the size", hugeCount},
        {"trailing byte", trailing},
    };
    for (const auto& [what, bytes] : cases) EXPECT_EQ(ParseVersionBlock(bytes), std::nullopt) << what;
}

// The build's own way: objcopy puts the table into a real ELF executable.
class ElfResources : public ::testing::Test {
protected:
    test::TempRoot root_;
    const fs::path exe_ = root_.Path() / "KorvaneSETUP.exe";
    const fs::path table_ = root_.Path() / "table.bin";

    // Each test works on its own copy of a real, runnable ELF executable inside the temporary
    // root.
    void SetUp() override { fs::copy_file("/bin/true", exe_); }

    // Writes the table to table.bin and has objcopy add it to exe_ in place as the section
    // .korvane.rsrc. The section is flagged noload,readonly, and the test then checks that the
    // program still runs.
    void Embed(const Bytes& table) {
        test::Spit(table_, AsString(table));
        ProcessStart start;
        start.program = KORVANE_TEST_OBJCOPY;
        start.args = {"--add-section", ".korvane.rsrc=" + table_.string(), "--set-section-flags",
                      ".korvane.rsrc=noload,readonly", exe_.string()};
        // objcopy must exit with 0 within 30 seconds.
        ASSERT_EQ(Process::Start(start).Wait(30s), 0);
    }
};

TEST_F(ElfResources, TableAndVersionReadBackFromTheExecutable) {
    // Before any Embed the file has no such section, and the result is nullopt rather than an
    // error.
    EXPECT_EQ(ReadResourceTable(exe_), std::nullopt);  // no section yet
    Embed(SampleTable().Serialize());
    auto table = ReadResourceTable(exe_);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->Serialize(), SampleTable().Serialize());
    auto version = ReadVersionBlock(exe_);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->Build(), 17u);
    EXPECT_EQ(version->strings.at("040904b0").at("KorvaneTask"), "T-42");
    // Still a working program.
    ProcessStart start;
    start.program = exe_;
    EXPECT_EQ(Process::Start(start).Wait(10s), 0);
}

TEST_F(ElfResources, DamagedSectionOrFileGivesNothing) {
    Bytes damaged = SampleTable().Serialize();
    // Dropping the table's last byte leaves the section present but unparsable. Both the table and
    // the version block then come back as nullopt.
    damaged.pop_back();
    Embed(damaged);
    EXPECT_EQ(ReadResourceTable(exe_), std::nullopt);
    EXPECT_EQ(ReadVersionBlock(exe_), std::nullopt);

    // A table with no RT_VERSION entry reads back as a table, but ReadVersionBlock gives nullopt.
    ResourceTable noVersion;
    noVersion.Add("RT_RCDATA", "X", {});
    // The executable is replaced with a fresh copy of /bin/true before the second Embed.
    fs::remove(exe_);
    fs::copy_file("/bin/true", exe_);
    Embed(noVersion.Serialize());
    EXPECT_TRUE(ReadResourceTable(exe_).has_value());
    EXPECT_EQ(ReadVersionBlock(exe_), std::nullopt);

    test::Spit(root_.Path() / "text", "#!/bin/sh\n");
    const std::string elf = test::Slurp(exe_);
    test::Spit(root_.Path() / "cut", elf.substr(0, elf.size() / 2));
    // A shell script, an ELF cut in half, a missing path and a directory must all give nullopt
    // rather than throwing.
    for (const fs::path& file : {root_.Path() / "text", root_.Path() / "cut", root_.Path() / "absent", root_.Path()}) {
        EXPECT_EQ(ReadResourceTable(file), std::nullopt) << file;
    }
}

// Section headers that point outside the file or claim absurd sizes.
TEST_F(ElfResources, LyingHeadersAreRefusedWithoutReadingBeyondTheFile) {
    Embed(SampleTable().Serialize());
    const std::string elf = test::Slurp(exe_);
    // Writes value little-endian into width bytes at offset in a copy of the file. Each patch goes
    // to a new file named after the offset and value.
    auto patched = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
        std::string copy = elf;
        // Shifts by 8 * i and truncates to char, so i = 0 writes the lowest byte.
        for (std::size_t i = 0; i < width; ++i) copy[offset + i] = static_cast<char>(value >> (8 * i));
        const fs::path file = root_.Path() / ("patched-" + std::to_string(offset) + "-" + std::to_string(value));
        test::Spit(file, copy);
        return file;
    };
    // The ELF64 header holds the section header table offset at 0x28 and the section count at
    // 0x3C. Both are read as host-order integers.
    std::uint64_t shoff = 0;
    std::uint16_t shnum = 0;
    std::memcpy(&shoff, elf.data() + 0x28, sizeof shoff);
    std::memcpy(&shnum, elf.data() + 0x3C, sizeof shnum);
    // The cases patch the section header offset to the file size and to a value near 2^64 that
    // wraps when added, shrink the header entry size at 0x3A to 8, and raise the count to 0xFFFF.
    // They also set the name table index at 0x3E to shnum, one past the last header, and change
    // the class byte (4) and the byte-order byte (5).
    const std::pair<fs::path, const char*> cases[] = {
        {patched(0x28, elf.size(), 8), "section headers past the end"},
        {patched(0x28, ~0ull - 10, 8), "offset that wraps"},
        {patched(0x3A, 8, 2), "section header too small"},
        {patched(0x3C, 0xFFFF, 2), "more sections than the file holds"},
        {patched(0x3E, shnum, 2), "name table index out of range"},
        {patched(4, 1, 1), "32-bit class"},
        {patched(5, 2, 1), "big endian"},
    };
    for (const auto& [file, what] : cases) EXPECT_EQ(ReadResourceTable(file), std::nullopt) << what;
    // Each section's offset and then its size made huge in turn: the result
    // is the true table (a section we do not read) or nothing. Ours and the
    // name table give nothing.
    const Bytes expected = SampleTable().Serialize();
    int refused = 0;
    // Section header i starts at shoff + 64 * i. Within it, byte 24 is the section's file offset
    // and byte 32 is its size.
    for (std::uint16_t i = 0; i < shnum; ++i) {
        for (std::size_t field : {24u, 32u}) {
            // Sets the chosen field to 2^64 - 6. A correct reader must either ignore a section it
            // does not read or refuse the file.
            auto table = ReadResourceTable(patched(shoff + 64u * i + field, ~0ull - 5, 8));
            if (!table) ++refused;
            else EXPECT_EQ(table->Serialize(), expected) << "section " << i;
        }
    }
    // Four refusals mean the offset and the size of the .korvane.rsrc section and of the section
    // name table. Every other patch must still give the true table.
    EXPECT_EQ(refused, 4);
}

}  // namespace
}  // namespace korvane::platform
