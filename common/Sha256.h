#pragma once
// Streaming SHA-256 on OpenSSL.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::span<const std::uint8_t> data);
    void Update(std::string_view data);
    std::array<std::uint8_t, 32> Final();
    std::string FinalHex();  // lower case
    // The digest of what was hashed so far (lower case); hashing goes on.
    std::string HexSoFar() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view data);                 // lower case
std::array<std::uint8_t, 32> Sha256Digest(std::span<const std::uint8_t> data);
// Reads the file in 65,536-byte blocks; throws SetupError on a read failure.
std::string Sha256FileHex(const std::filesystem::path& file);

}  // namespace korvane
