/*
 * Encodes bytes as padded Base64 and as hexadecimal, and decodes both strictly. Decoding returns
 * nullopt on any bad input rather than partial output. Base64 decoding looks characters up in a
 * 256-entry table built at compile time from the same alphabet the encoder indexes, so the two
 * directions cannot disagree. Cleanse overwrites memory through OPENSSL_cleanse.
 */
#include "common/Encoding.h"

#include <openssl/crypto.h>

#include <array>

namespace korvane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotBase64 = -1;

// Every byte value starts as kNotBase64 and only the 64 alphabet characters get their index, so
// '=' and any other character read back as -1.
constexpr std::array<int, 256> MakeBase64Table() {
    std::array<int, 256> table{};
    for (int& v : table) v = kNotBase64;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}
constexpr std::array<int, 256> kBase64Values = MakeBase64Table();

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each byte becomes two digits, high nibble first: 0x4D gives "4d" with the lower-case digits.
std::string Hex(std::span<const std::uint8_t> data, std::string_view digits) {
    std::string out;
    out.reserve(data.size() * 2);
    for (const std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes become four six-bit indices. For "Man", v is 0x4D616E, which splits into 19, 22,
    // 5 and 46, written as "TWFu".
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // A leftover byte yields two characters plus "==", and two leftover bytes yield three
    // characters plus "=", so the output length is always a multiple of four.
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The length check comes first, so empty text passes it and yields an empty result. Only the last
// group may be short: its padded positions contribute zero bits. For "TQ==" the symbols are 2, v
// holds 19 and 16, and v >> 16 gives the single byte 0x4D.
std::optional<Bytes> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < symbols) {
                value = kBase64Values[static_cast<unsigned char>(text[i + k])];
                if (value == kNotBase64) {
                    return std::nullopt;  // also a "=" anywhere but at the end
                }
            }
            v = (v << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        // A group of s symbols carries s - 1 whole bytes, so two symbols give one byte and three
        // give two.
        if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::string HexLower(std::span<const std::uint8_t> data) { return Hex(data, "0123456789abcdef"); }

std::string HexUpper(std::span<const std::uint8_t> data) { return Hex(data, "0123456789ABCDEF"); }

// An odd length or any pair with a non-hex character fails the whole decode.
std::optional<Bytes> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

// A null pointer or zero size skips the call entirely.
void Cleanse(void* data, std::size_t size) {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

// The whole allocation is wiped, not only the current contents: a secret may
// have been longer before the container shrank.
void Cleanse(std::string& text) {
    text.resize(text.capacity());
    Cleanse(text.data(), text.size());
    text.clear();
}

void Cleanse(Bytes& data) {
    data.resize(data.capacity());
    Cleanse(data.data(), data.size());
    data.clear();
}

}  // namespace korvane
