#pragma once
// Small fixtures shared by the engine module tests.
#include "common/Json.h"
#include "modules/SetupLog/KorvaneLogClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::test {

// A private folder per test, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path root_;
};

// A clock that moves only when told to.
class FakeLogClock : public KorvaneLogClock {
public:
    KorvaneLocalTime now;
    std::chrono::steady_clock::time_point ticks{};

    FakeLogClock();
    KorvaneLocalTime Now() const override { return now; }
    std::chrono::steady_clock::time_point Ticks() const override { return ticks; }
    void Advance(std::chrono::milliseconds by) {
        ticks += by;
        now.utc += by;
    }
};

std::string ReadAll(const std::filesystem::path& file);
void WriteAll(const std::filesystem::path& file, const std::string& content);

}  // namespace korvane::test
