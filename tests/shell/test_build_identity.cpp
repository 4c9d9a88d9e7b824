/*
 * Checks the text built from an optional version block. No block, a fixed part shorter than 52
 * bytes, or a signature other than 0xFEEF04BD all give "kompilacja robocza". Otherwise each
 * version word is split into 16-bit halves for major.minor.patch and the build number. A task name
 * from the 040904b0 string table is appended, except a one-letter one.
 */
#include "shell/uKorvaneAppIcon.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

platform::VersionBlock Block(std::uint32_t ms, std::uint32_t ls, std::string task = {},
                             std::size_t fixed = 52, std::uint32_t signature = 0xFEEF04BD) {
    platform::VersionBlock block;
    block.signature = signature;
    block.fileVersionMS = ms;
    block.fileVersionLS = ls;
    block.fixedSize = fixed;
    if (!task.empty()) block.strings["040904b0"]["KorvaneTask"] = task;
    return block;
}

TEST(BuildIdentity, Table) {
    struct Case {
        std::optional<platform::VersionBlock> block;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "kompilacja robocza"},
        {Block(0x00000009, 0x00090011), "0.9.9 — build 17"},
        {Block(0x00010002, 0x00030004, "ZAD-12"), "1.2.3 — build 4 · ZAD-12"},
        {Block(0x00010002, 0x00030004, "Z"), "1.2.3 — build 4"},
        {Block(0x00010002, 0x00030004, "ZAD", 51), "kompilacja robocza"},
        {Block(0x00010002, 0x00030004, "ZAD", 52, 0xFEEF04BE), "kompilacja robocza"},
        {Block(0xFFFFFFFF, 0xFFFFFFFF), "65535.65535.65535 — build 65535"},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildIdentityText(c.block), c.expected);
}

TEST(BuildIdentity, TaskInAnotherLanguageTableIsIgnored) {
    auto block = Block(0x00000009, 0x00090011);
    block.strings["041504b0"]["KorvaneTask"] = "ZAD-1";
    EXPECT_EQ(BuildIdentityText(block), "0.9.9 — build 17");
}

}  // namespace
}  // namespace korvane
