#include "ModulesTestSupport.h"

#include "platform/Random.h"

#include <fstream>
#include <sstream>

namespace korvane::test {

namespace fs = std::filesystem;
using namespace std::chrono;

void TempFolderTest::SetUp() {
    // Canonical, so that no link of the machine's own lies in the chain.
    root_ = fs::canonical(fs::temp_directory_path()) / ("korvane-modules-" + NewGuid().Hex32());
    fs::create_directories(root_);
}

void TempFolderTest::TearDown() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

FakeLogClock::FakeLogClock() {
    // 2026-10-10T06:15:02.1234567Z, two hours east of UTC.
    SetWallTime({sys_days{year{2026} / 10 / 10} + hours{6} + minutes{15} + seconds{2} +
                     duration_cast<system_clock::duration>(nanoseconds{123'456'700}),
                 minutes{120}});
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteAll(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace korvane::test
