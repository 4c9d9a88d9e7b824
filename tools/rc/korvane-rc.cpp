// korvane-rc OUT --version a.b.c.d [--string Name=Value]... [--rcdata NAME=file]... [--icon NAME=file]...
//
// Writes the resource table of an executable: the version block (RT_VERSION
// "1") with its string table, data resources (RT_RCDATA) and icons (RT_ICON).
#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/Resources.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace korvane;
using namespace korvane::platform;

// 64u << 20 is 64 MiB, the largest resource file read; a bigger file is reported as missing or too
// large.
constexpr std::uintmax_t kMaxResourceFile = 64u << 20;

// Filled by ParseArguments; version stays empty until --version is seen, and main dereferences it
// only after that check passed.
struct Options {
    std::string out;
    std::optional<std::array<unsigned, 4>> version;
    std::map<std::string, std::string> strings;
    std::vector<std::pair<std::string, std::string>> rcdata;  // name, file
    std::vector<std::pair<std::string, std::string>> icons;
};

[[noreturn]] void Usage(const std::string& problem) {
    throw std::invalid_argument(problem +
                                "\nusage: korvane-rc OUT --version a.b.c.d [--string Name=Value]... "
                                "[--rcdata NAME=file]... [--icon NAME=file]...");
}

std::array<unsigned, 4> ParseVersion(std::string_view text) {
    std::array<unsigned, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
        // end == text.data() catches an empty field, and from_chars into an unsigned rejects a
        // sign, so "-1" fails as well.
        if (ec != std::errc() || end == text.data() || parts[i] > 0xFFFF) Usage("bad version: " + std::string(text));
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (i + 1 < parts.size()) {
            if (text.empty() || text.front() != '.') Usage("a version has four numbers: a.b.c.d");
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) Usage("a version has four numbers: a.b.c.d");
    return parts;
}

// Splits at the first '=', so "A=b=c" gives ("A", "b=c"); an empty name throws, an empty value is
// accepted.
std::pair<std::string, std::string> SplitPair(std::string_view text, std::string_view option) {
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) Usage(std::string(option) + " needs NAME=VALUE");
    return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

Options ParseArguments(int argc, char** argv) {
    if (argc < 2) Usage("no output file");
    Options options;
    options.out = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string_view option = argv[i];
        // Every option takes exactly one value, so an option in last place is an error.
        if (i + 1 >= argc) Usage(std::string(option) + " needs a value");
        std::string_view value = argv[++i];
        // A repeated --version replaces the earlier one.
        if (option == "--version") {
            options.version = ParseVersion(value);
        } else if (option == "--string") {
            auto [name, text] = SplitPair(value, option);
            // A repeated --string name keeps its last value, while every --rcdata and --icon entry
            // is kept in the given order.
            options.strings[name] = text;
        } else if (option == "--rcdata") {
            options.rcdata.push_back(SplitPair(value, option));
        } else if (option == "--icon") {
            options.icons.push_back(SplitPair(value, option));
        } else {
            Usage("unknown option " + std::string(option));
        }
    }
    // Checked after the loop, so --version may appear anywhere after OUT.
    if (!options.version) Usage("--version is required");
    return options;
}

Bytes ReadResourceFile(const std::string& file) {
    std::optional<std::string> content = ReadFileLimited(file, kMaxResourceFile);
    if (!content) throw SetupError("missing or too large resource file: " + file);
    return Bytes(content->begin(), content->end());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseArguments(argc, argv);
        ResourceTable table;
        // The version block always takes resource name "1", whatever other names are given.
        table.Add("RT_VERSION", "1", BuildVersionBlock(*options.version, options.strings));
        for (const auto& [name, file] : options.rcdata) table.Add("RT_RCDATA", name, ReadResourceFile(file));
        for (const auto& [name, file] : options.icons) table.Add("RT_ICON", name, ReadResourceFile(file));
        const Bytes bytes = table.Serialize();
        // Writing is the last step, so any error in parsing or reading a file leaves OUT
        // unwritten.
        WriteFileAtomic(options.out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return 0;
    } catch (const std::exception& error) {
        // Usage errors and missing files alike end with this message and exit code 1.
        std::cerr << "korvane-rc: " << error.what() << "\n";
        return 1;
    }
}
