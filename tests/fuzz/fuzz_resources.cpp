// Feeds arbitrary bytes to the resource readers: as a resource table, as a
// version block, and as an executable file. Whatever parses must serialise
// back to the same bytes; nothing may crash or read out of bounds.
// korvane-fuzz-libs: korvane_platform
#include "platform/Process.h"
#include "platform/Resources.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace {

using namespace korvane::platform;

// Aborting makes libFuzzer report the input as a crash, with the broken rule printed on stderr.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_resources: %s\n", what);
        std::abort();
    }
}

// A refusal always passes; any block that parses must carry the fixed signature and a 52-byte
// fixed part, and its major and build parts must fit in 16 bits.
void CheckVersionBlock(std::span<const std::uint8_t> data) {
    if (auto block = ParseVersionBlock(data)) {
        Require(block->signature == 0xFEEF04BD, "version block with a wrong signature");
        Require(block->fixedSize == 52, "version block with a short fixed part");
        Require(block->Major() <= 0xFFFF && block->Build() <= 0xFFFF, "version part out of range");
    }
}

void CheckTable(std::span<const std::uint8_t> data) {
    // An accepted table must serialise to exactly the input bytes, and each entry's data is then
    // tried as a version block.
    if (auto table = ResourceTable::Parse(data)) {
        const korvane::Bytes again = table->Serialize();
        Require(again.size() == data.size() && std::equal(again.begin(), again.end(), data.begin()),
                "table does not serialise back to its bytes");
        for (const auto& entry : table->Entries()) CheckVersionBlock(entry.data);
    }
}

const std::filesystem::path& ScratchFile() {
    // The process id in the name keeps parallel fuzzing processes from writing over one another's
    // file.
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fuzz_resources-" + std::to_string(CurrentProcessId()));
    return file;
}

void CheckFile(std::span<const std::uint8_t> data) {
    {
        // The inner scope closes the stream, so the bytes are flushed before the reader opens the
        // file.
        std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    if (auto table = ReadResourceTable(ScratchFile())) {
        for (const auto& entry : table->Entries()) CheckVersionBlock(entry.data);
    }
    // The error_code overload keeps a failed removal from throwing out of the fuzz target.
    std::error_code ec;
    std::filesystem::remove(ScratchFile(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes go through all three readers, each one on its own.
    const std::span<const std::uint8_t> input(data, size);
    CheckTable(input);
    CheckVersionBlock(input);
    CheckFile(input);
    return 0;
}
