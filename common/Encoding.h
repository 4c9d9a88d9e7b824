#pragma once
// Base64 (standard alphabet, padded, no line breaks) and hexadecimal.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

using Bytes = std::vector<std::uint8_t>;

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
// Strict: refuses characters outside the alphabet, wrong padding and a
// length that is not a multiple of four.
std::optional<Bytes> Base64Decode(std::string_view text);

std::string HexLower(std::span<const std::uint8_t> data);
std::string HexUpper(std::span<const std::uint8_t> data);
std::optional<Bytes> HexDecode(std::string_view text);  // either letter case

// Overwrites a buffer in a way the compiler may not drop. The string and
// byte-vector forms wipe the whole allocation and leave the container empty.
void Cleanse(void* data, std::size_t size);
void Cleanse(std::string& text);
void Cleanse(Bytes& data);

}  // namespace korvane
