/*
 * Keeps the product's includes flowing down the layer table and keeps every folder but
 * platform/linux/ off the operating system. CheckIncludes and FindSystemReach scan a file's text
 * line by line with regular expressions and report each offending line with its number, while
 * FindCycle walks the table depth first. The tests first prove the table and the narrow passages
 * sound, then run both scanners over the source tree under KORVANE_TEST_SOURCE_DIR, and finally
 * feed planted lines to show that the scanners catch what they should.
 */
#include "tests/layers/LayerTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace korvane::test {

namespace fs = std::filesystem;

std::vector<IncludeViolation> CheckIncludes(const LayerTable& table, const std::string& file,
                                            const std::string& from, const std::string& text) {
    // Group 1 is the included path as written and group 2 its first folder; only quoted includes
    // with a slash match, so angle includes never count.
    static const std::regex include(R"re(^\s*#\s*include\s*"(([A-Za-z_]+)/[^"]*)")re");
    std::vector<IncludeViolation> found;
    // std::map::at throws when `from` is not a folder of the table.
    const auto& allowed = table.at(from);
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include)) continue;
        const std::string folder = match[2];
        // A folder may always include itself, and a first segment the table does not know, such as
        // tests, is no product layer and passes.
        if (folder == from || !table.contains(folder) || allowed.contains(folder)) continue;
        // The passage is matched against the full path as written, e.g.
        // "window/uKorvaneWindowModule.h" from shell, so another header of the same folder is
        // still refused.
        if (auto narrow = NarrowPassages().find(from);
            narrow != NarrowPassages().end() && narrow->second.contains(match[1].str())) {
            continue;
        }
        // The whole line is kept as the include, which the failure message prints.
        found.push_back({file, number, line});
    }
    return found;
}

std::vector<IncludeViolation> FindSystemReach(const std::string& file, const std::string& text) {
    // Three alternatives: listed POSIX headers, any header under the system folders, and calls of
    // the environment, signal and local time functions; a call needs its opening parenthesis, so a
    // comment naming signals passes.
    static const std::regex reach(
        R"re(^\s*#\s*include\s*<(unistd|fcntl|signal|dlfcn|poll|pwd|grp|elf|ifaddrs|netdb|termios)\.h>)re"
        R"re(|^\s*#\s*include\s*<(sys|linux|netinet|arpa|net)/)re"
        R"re(|\b(getenv|secure_getenv|setenv|unsetenv|putenv|localtime|localtime_r|sigaction|signal|raise)\s*\()re");
    std::vector<IncludeViolation> found;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // One report per line, however many matches it holds.
        if (std::regex_search(line, reach)) found.push_back({file, number, line});
    }
    return found;
}

std::vector<std::string> FindCycle(const LayerTable& table) {
    std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::vector<std::string> cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& folder) {
        state[folder] = 1;
        path.push_back(folder);
        for (const auto& below : table.at(folder)) {
            // Reaching a folder still on the path closes a loop; the cycle is the path from that
            // folder on plus the folder again, e.g. backend, common, backend in the planted case.
            if (state[below] == 1) {
                cycle.assign(std::find(path.begin(), path.end(), below), path.end());
                cycle.push_back(below);
                return true;
            }
            // A name the table lacks has no entry to walk, so it is skipped rather than passed to
            // table.at.
            if (state[below] == 0 && table.contains(below) && visit(below)) return true;
        }
        path.pop_back();
        state[folder] = 2;
        return false;
    };
    // Starting from every unvisited folder also covers parts of the table that nothing above
    // reaches.
    for (const auto& [folder, _] : table) {
        if (state[folder] == 0 && visit(folder)) return cycle;
    }
    return {};
}

namespace {

TEST(Layers, TableHasNoCycleAndNamesOnlyKnownFolders) {
    for (const auto& [folder, below] : ProductLayers()) {
        for (const auto& name : below) EXPECT_TRUE(ProductLayers().contains(name)) << folder << " -> " << name;
    }
    EXPECT_TRUE(FindCycle(ProductLayers()).empty());
}

// A narrow passage is one existing header that leads nowhere further: it
// includes no header of ours, so it cannot open its folder through the back.
TEST(Layers, NarrowPassagesAreSingleHeadersThatIncludeNothingOfOurs) {
    // Any quoted include counts as one of ours.
    static const std::regex ours(R"(^\s*#\s*include\s*")");
    for (const auto& [folder, files] : NarrowPassages()) {
        EXPECT_TRUE(ProductLayers().contains(folder)) << folder;
        for (const auto& file : files) {
            // Passage names are relative to the source root.
            std::ifstream in(fs::path(KORVANE_TEST_SOURCE_DIR) / file);
            ASSERT_TRUE(in) << file;
            std::string line;
            while (std::getline(in, line)) EXPECT_FALSE(std::regex_search(line, ours)) << file << ": " << line;
        }
    }
}

TEST(Layers, EveryIncludeOfTheProductRunsDownhill) {
    const fs::path root = KORVANE_TEST_SOURCE_DIR;
    std::vector<IncludeViolation> all;
    for (const auto& [folder, _] : ProductLayers()) {
        // A table folder missing from the tree is skipped, so it passes.
        if (!fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            // Besides headers and sources, .in templates are checked too.
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".in")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // Every file under a top folder, however deep, is judged as a file of that folder.
            auto found = CheckIncludes(ProductLayers(), fs::relative(entry.path(), root).string(), folder, text.str());
            all.insert(all.end(), found.begin(), found.end());
        }
    }
    for (const auto& v : all) ADD_FAILURE() << v.file << ":" << v.line << ": " << v.included;
}

// Another system's implementation sits beside platform/linux/; nothing
// else of the installer may tie it to this one. The reference services and
// stand-ins under tools/ are not the installer.
TEST(Layers, OnlyThePlatformsLinuxFolderReachesTheSystem) {
    const fs::path root = KORVANE_TEST_SOURCE_DIR;
    for (const auto& [folder, _] : ProductLayers()) {
        // Tools are skipped; platform is scanned, but its linux subfolder is passed over below.
        if (folder == "tools" || !fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            const std::string file = fs::relative(entry.path(), root).string();
            if (file.starts_with("platform/linux/")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            for (const auto& v : FindSystemReach(file, text.str())) {
                ADD_FAILURE() << v.file << ":" << v.line << ": " << v.included;
            }
        }
    }
}

TEST(Layers, PlantedSystemReachIsFound) {
    // Each planted line must give exactly one report or none.
    const std::pair<const char*, bool> cases[] = {
        {"#include <unistd.h>", true},
        {"  # include <sys/stat.h>", true},
        {"#include <linux/netlink.h>", true},
        {"const char* home = std::getenv(\"HOME\");", true},
        {"::setenv(\"A\", \"b\", 1);", true},
        {"std::tm* t = localtime(&now);", true},
        {"signal(SIGPIPE, SIG_IGN);", true},
        {"#include <string>", false},
        {"#include \"platform/Environment.h\"", false},
        {"auto v = platform::EnvironmentValue(\"HOME\");", false},
        {"// the signals of the window toolkit", false},
    };
    for (const auto& [line, reaches] : cases) {
        EXPECT_EQ(FindSystemReach("planted.cpp", line).size(), reaches ? 1u : 0u) << line;
    }
}

// The checker itself: a planted upward include and a planted cycle are found.
TEST(Layers, PlantedUpwardIncludeAndCycleAreFound) {
    struct Case {
        const char* from;
        const char* text;
        std::size_t violations;
    };
    // Worker including host and window gives two, since neither is below worker; the passage helps
    // only shell, so worker including the window module gives one.
    const Case cases[] = {
        {"platform", "#include \"common/Errors.h\"\n", 0},
        {"platform", "#include \"platform/Files.h\"\n", 0},
        {"platform", "#include <vector>\n#include \"worker/uSetupProcess.h\"\n", 1},
        {"common", "  #  include \"platform/Random.h\"\n", 1},
        {"worker", "#include \"host/uSetupWorkerHost.h\"\n#include \"window/uSetupMain.h\"\n", 2},
        {"host", "#include \"tests/support/TempRoot.h\"\n", 0},  // not a product layer
        {"shell", "#include \"window/uKorvaneWindowModule.h\"\n", 0},       // the window module's entry
        {"shell", "#include \"window/uSetupMain.h\"\n", 1},                 // the windows themselves
        {"worker", "#include \"window/uKorvaneWindowModule.h\"\n", 1},      // only the shell passes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckIncludes(ProductLayers(), "planted.cpp", c.from, c.text).size(), c.violations)
            << c.from << ": " << c.text;
    }
    // The copy gains the edge common to backend; backend already names common, which closes the
    // loop.
    LayerTable cyclic = ProductLayers();
    cyclic["common"].insert("backend");
    EXPECT_FALSE(FindCycle(cyclic).empty());
}

}  // namespace
}  // namespace korvane::test
