#include "platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace korvane::platform {
namespace {

TEST(Random, FillsEveryByteAndDiffersEachTime) {
    std::vector<std::uint8_t> a(64), b(64);
    RandomBytes(a);
    RandomBytes(b);
    EXPECT_NE(a, b);
    // A large request is filled to its end (getrandom may return less per call).
    std::vector<std::uint8_t> large(64 << 20, 0);
    RandomBytes(large);
    EXPECT_TRUE(std::any_of(large.end() - 64, large.end(), [](std::uint8_t byte) { return byte != 0; }));
    RandomBytes(std::span<std::uint8_t>());
}

}  // namespace
}  // namespace korvane::platform
