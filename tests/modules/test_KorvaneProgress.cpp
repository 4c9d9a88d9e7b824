/*
 * Tests KorvaneProgressWriter. After SetPath, stage and status pairs are fed to it through Offer,
 * and it writes a JSON summary: the latest accepted stage, that stage's status, and every stage
 * seen so far in first-seen order. Table cases check which stage names and statuses are accepted.
 * Two more tests check that offers made before a path is set are forgotten and that a new path
 * begins an empty step list. The last test checks that a failed write neither throws nor loses
 * steps.
 */
#include "ModulesTestSupport.h"
#include "modules/SetupLog/KorvaneProgress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;

using Entries = std::vector<std::pair<std::string, std::string>>;

// One table row holds the pairs offered in order, and either the exact file text expected or none
// when every pair must be refused.
struct ProgressCase {
    const char* name;
    Entries entries;
    std::optional<std::string> expected;  // nothing: no file written
};

class KorvaneProgressTest : public test::TempFolderTest {};

TEST_F(KorvaneProgressTest, AcceptsOnlyPlainStagesAndProgressStatuses) {
    const ProgressCase cases[] = {
        {"first entry", {{"manifest", "START"}},
         R"({"stage":"manifest","status":"START","steps":{"manifest":"START"}})"},
        {"a known stage keeps its first position",
         {{"manifest", "START"}, {"download-KorvaneSRV", "START"}, {"manifest", "OK"}},
         R"({"stage":"manifest","status":"OK","steps":{"manifest":"OK","download-KorvaneSRV":"START"}})"},
        {"cleanup and restart stages never replace the failed step",
         {{"database", "ERROR"}, {"cleanup-staging", "START"}, {"Cleanup-Backup-Folder", "OK"},
          {"RESTART-OWNED-srv", "START"}},
         R"({"stage":"database","status":"ERROR","steps":{"database":"ERROR"}})"},
        {"interrupted", {{"installation", "INTERRUPTED"}},
         R"({"stage":"installation","status":"INTERRUPTED","steps":{"installation":"INTERRUPTED"}})"},
        {"80 characters", {{std::string(80, 'a'), "OK"}},
         R"({"stage":")" + std::string(80, 'a') + R"(","status":"OK","steps":{")" + std::string(80, 'a') +
             R"(":"OK"}})"},
        {"stage names outside the pattern",
         {{"a b", "START"}, {"a.b", "START"}, {std::string(81, 'a'), "START"}, {"", "START"}, {"zażółć", "START"},
          {"manifest\n", "START"}},
         std::nullopt},
        {"statuses outside the set", {{"manifest", "INFO"}, {"manifest", "ok"}, {"manifest", ""}, {"manifest", "DONE"}},
         std::nullopt},
    };
    // Each case writes its own numbered file under root_, so a case that must write nothing cannot
    // see the output of an earlier case.
    int index = 0;
    for (const ProgressCase& c : cases) {
        const fs::path file = root_ / ("progress-" + std::to_string(index++) + ".json");
        // A fresh writer for each case, so steps from one row never leak into the next.
        KorvaneProgressWriter writer;
        writer.SetPath(file);
        for (const auto& [stage, status] : c.entries) {
            writer.Offer(stage, status);
        }
        if (c.expected) {
            EXPECT_EQ(ReadAll(file), *c.expected) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(file)) << c.name;
        }
        // The copy is needed because file is const; every case, whether it wrote or not, must
        // leave no .tmp file beside the target.
        EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp")) << c.name;
    }
}

TEST_F(KorvaneProgressTest, WithoutPathNothingIsKeptAndNewPathStartsAfresh) {
    KorvaneProgressWriter writer;
    writer.Offer("manifest", "START");  // no path yet: not even remembered

    const fs::path first = root_ / "first.json";
    writer.SetPath(first);
    writer.Offer("school-key", "OK");
    // Only school-key appears in the steps, which shows that the manifest offer made before
    // SetPath was dropped.
    EXPECT_EQ(ReadAll(first), R"({"stage":"school-key","status":"OK","steps":{"school-key":"OK"}})");

    const fs::path second = root_ / "second.json";
    writer.SetPath(second);
    writer.Offer("database", "START");
    // After the second SetPath the steps hold only database and not school-key, so changing the
    // path cleared the list.
    EXPECT_EQ(ReadAll(second), R"({"stage":"database","status":"START","steps":{"database":"START"}})");
}

TEST_F(KorvaneProgressTest, WriteFailureIsDroppedAndStepsAreKept) {
    test::WriteAll(root_ / "plik", "not a folder");
    KorvaneProgressWriter blocked;
    // The parent path is a regular file, so no write to this target can succeed.
    blocked.SetPath(root_ / "plik" / "progress.json");
    blocked.Offer("manifest", "START");  // must not throw

    const fs::path folder = root_ / "later";
    const fs::path file = folder / "progress.json";
    KorvaneProgressWriter writer;
    writer.SetPath(file);
    writer.Offer("manifest", "START");  // the folder does not exist yet
    EXPECT_FALSE(fs::exists(file));
    fs::create_directory(folder);
    // The manifest step offered while the folder was missing is still held, and it appears in the
    // first file that does get written.
    writer.Offer("database", "START");
    EXPECT_EQ(ReadAll(file),
              R"({"stage":"database","status":"START","steps":{"manifest":"START","database":"START"}})");
}

}  // namespace
}  // namespace korvane
