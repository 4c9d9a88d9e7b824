/*
 * Checks SHA-256 over strings, in pieces and over files: known digests for fixed inputs, several
 * Update calls equal to one call, and a file's digest equal to the digest of the same bytes in
 * memory. The file tests use a fixture that makes a fresh temporary folder for each test and
 * removes it afterwards. An unreadable path must raise a SetupError that names the path in its
 * message and in its data.
 */
#include "common/Sha256.h"

#include "common/Errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(Sha256, KnownVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(Sha256Hex(input), digest) << input;
    }
    // The raw digest's first and last bytes match the first and last bytes of the empty input's
    // hex digest above.
    const auto bytes = Sha256Digest({});
    EXPECT_EQ(bytes[0], 0xe3);
    EXPECT_EQ(bytes[31], 0x55);
}

TEST(Sha256, StreamingEqualsOneShotAndFinalStartsOver) {
    Sha256 hash;
    hash.Update("ab");
    // An empty piece adds nothing to the hash.
    hash.Update(std::string_view());
    hash.Update("c");
    EXPECT_EQ(hash.FinalHex(), Sha256Hex("abc"));
    // FinalHex starts the hash over; without that reset this would hash abcabc and give a
    // different digest.
    hash.Update("abc");
    EXPECT_EQ(hash.FinalHex(), Sha256Hex("abc"));
}

class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // Two random numbers make the folder name unlikely to collide with another run.
        dir_ = fs::temp_directory_path() /
               ("korvane-sha256-" + std::to_string(random()) + "-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir_;
};

TEST_F(Sha256File, HashesAcrossBlockBoundaries) {
    std::string content;
    // 2 * 65536 + 17 bytes give two whole 65536-byte spans and a 17-byte tail; i * 31 % 251 varies
    // the byte values.
    for (std::size_t i = 0; i < 2 * 65536 + 17; ++i) content.push_back(static_cast<char>(i * 31 % 251));
    EXPECT_EQ(Sha256FileHex(Write("big.bin", content)), Sha256Hex(content));
    EXPECT_EQ(Sha256FileHex(Write("block.bin", content.substr(0, 65536))), Sha256Hex(content.substr(0, 65536)));
    EXPECT_EQ(Sha256FileHex(Write("empty.bin", "")), Sha256Hex(""));
}

TEST_F(Sha256File, UnreadableFileThrowsWithItsPath) {
    // A missing file and a folder both fail to read as a file.
    for (const fs::path& path : {dir_ / "missing.bin", dir_}) {
        try {
            Sha256FileHex(path);
            ADD_FAILURE() << path;
        } catch (const SetupError& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
            EXPECT_EQ(error.Data()["path"], path.string());
        }
    }
}

}  // namespace
}  // namespace korvane
