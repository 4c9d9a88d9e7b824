#pragma once
// Small fixtures shared by the engine module tests.
#include "common/Json.h"
#include "platform/Clock.h"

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

// A manual clock at 2026-10-10T08:15:02.1234567+02:00.
class FakeLogClock : public platform::ManualClock {
public:
    FakeLogClock();
};

std::string ReadAll(const std::filesystem::path& file);
void WriteAll(const std::filesystem::path& file, const std::string& content);

}  // namespace korvane::test
