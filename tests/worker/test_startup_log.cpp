/*
 * Checks the startup log: one timestamped line per call that carries the pid and stage, a detail
 * folded onto one line and cut at 1800 characters, and a rotation that moves an oversized log to a
 * ".previous" file before the next line is written. Each test uses its own temporary root, which
 * the log path is expected to lie under.
 */
#include "worker/uSetupStartupLog.h"
#include "common/Regex.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StartupLog, LineShapeAndOneLineDetail) {
    test::TempRoot root;
    // Each CR and each LF becomes one space, so "a\r\nb\nc" is logged as "a  b c", with two spaces
    // where CRLF stood.
    WriteStartupLog("worker-launch", "a\r\nb\nc");
    const std::string log = Read(StartupLogPath());
    // Milliseconds in the timestamp and a CRLF line ending are part of the required shape.
    static const Regex line(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} pid=\\d+ stage=worker-launch a  b c\\r\\n$");
    EXPECT_TRUE(line.Matches(log)) << log;
    EXPECT_TRUE(StartupLogPath().string().starts_with(root.Path().string()));
    EXPECT_NE(StartupLogPath().string().find("KorvaneSETUP/logs/KorvaneSETUP-startup.log"), std::string::npos);
}

TEST(StartupLog, DetailCutAt1800Characters) {
    test::TempRoot root;
    WriteStartupLog("x", std::string(1000, 'a') + std::string(1000, 'z'));
    const std::string log = Read(StartupLogPath());
    // 1000 'a' plus 800 'z' is exactly 1800 characters, followed straight by the line ending.
    EXPECT_NE(log.find(std::string(1000, 'a') + std::string(800, 'z') + "\r\n"), std::string::npos);
    // Any 801st 'z' would mean the cut came too late.
    EXPECT_EQ(log.find(std::string(801, 'z')), std::string::npos);
}

TEST(StartupLog, RotatesAboveTheLimit) {
    test::TempRoot root;
    const fs::path log = StartupLogPath();
    fs::create_directories(log.parent_path());
    // A stale ".previous" file shows that rotation replaces it rather than keeping its old text.
    std::ofstream(log.string() + ".previous") << "old";
    {
        // The inner scope closes the stream, so the log is complete on disk before the next write.
        std::ofstream(log, std::ios::binary) << std::string(kStartupLogRotateBytes, 'x');
    }
    // A log of exactly the limit is not rotated; the line is appended and the file grows past the
    // limit.
    WriteStartupLog("a", "at the limit: kept");
    EXPECT_GT(fs::file_size(log), kStartupLogRotateBytes);
    // The log is now above the limit, so it moves to ".previous" before this line is written.
    WriteStartupLog("b", "moved aside first");
    const std::string previous = Read(log.string() + ".previous");
    EXPECT_TRUE(previous.starts_with(std::string(kStartupLogRotateBytes, 'x')));
    EXPECT_NE(previous.find("stage=a at the limit: kept"), std::string::npos);
    const std::string fresh = Read(log);
    EXPECT_NE(fresh.find("stage=b moved aside first"), std::string::npos);
    EXPECT_EQ(fresh.find("stage=a"), std::string::npos);
    // The fresh log holds only the line just written.
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

}  // namespace
}  // namespace korvane
