// Reads a value from an arbitrary profile INI file (the school server's
// "[srv]" and "[installation]" files are written by the server and copied by
// people). Input: section, NUL, key, NUL, the file's bytes.
//
// Oracle: a value found is trimmed and one line of the file; the first
// occurrence counts, so a later duplicate section never changes it and an
// earlier other section never takes its place; names compare without ASCII
// letter case; a byte order mark changes nothing; and a well-formed line
// added at the end is found when nothing was before.
// korvane-fuzz-libs: korvane_net korvane_platform
#include "common/Utf.h"
#include "net/uProfileIni.h"
#include "platform/Process.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_profile_ini: %s\n", what);
        std::abort();
    }
}

const std::filesystem::path& ScratchFile() {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("fuzz_profile_ini-" + std::to_string(korvane::platform::CurrentProcessId()) + ".ini");
    return file;
}

std::optional<std::string> Read(std::string_view content, std::string_view section, std::string_view key) {
    {
        std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    return korvane::net::ReadIniValue(ScratchFile(), section, key);
}

// A name that a line of its own can spell: the reader finds it as it stands.
bool WellFormed(std::string_view name) {
    return !name.empty() && korvane::Trim(name) == name && name.find_first_of("\n\r=]\0", 0, 5) == std::string_view::npos &&
           name.front() != ';' && name.front() != '#' && name.front() != '[';
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return upper;
}

void RemoveScratchFile() {
    std::error_code ec;
    std::filesystem::remove(ScratchFile(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::atexit(RemoveScratchFile);  // one file per process, gone when it ends
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string_view::npos) return 0;
    const std::size_t second = input.find('\0', first + 1);
    if (second == std::string_view::npos) return 0;
    const std::string_view section = input.substr(0, first);
    const std::string_view key = input.substr(first + 1, second - first - 1);
    const std::string content(input.substr(second + 1));

    const std::optional<std::string> value = Read(content, section, key);
    if (value) {
        Require(korvane::Trim(*value) == *value, "value not trimmed");
        Require(value->find('\n') == std::string::npos, "value spans lines");
        Require(content.find(*value) != std::string::npos, "value not taken from the file");
    }
    Require(Read(content, Upper(section), Upper(key)) == value,
            "names compared with letter case");
    if (!content.starts_with("\xEF\xBB\xBF")) {
        Require(Read("\xEF\xBB\xBF" + content, section, key) == value, "byte order mark changes the value");
    }
    if (!WellFormed(section) || !WellFormed(key)) return 0;

    const std::string line = "[" + std::string(section) + "]\n" + std::string(key) + " = fuzz-later\n";
    const std::optional<std::string> later = Read(content + "\n" + line, section, key);
    Require(later == (value ? value : std::optional<std::string>("fuzz-later")), "not the first occurrence");

    const std::string other = "[" + std::string(section) + ".other]\n" + std::string(key) + "=fuzz-earlier\n";
    Require(Read(other + content, section, key) == value, "another section's value taken");
    return 0;
}
