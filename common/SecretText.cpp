/*
 * Keeps a secret's bytes in one std::string owned by a move-only value, and wipes every buffer the
 * bytes pass through: the source string when taking it over, the moved-from member, the old value
 * before a move assignment, and the member on Clear and on destruction. WipeAll cleanses the whole
 * capacity, not just the size.
 */
#include "common/SecretText.h"

#include "common/Encoding.h"

#include <algorithm>

namespace korvane {
namespace {

// A moved-from string may keep the bytes in its inline buffer.
void WipeAll(std::string& text) noexcept { Cleanse(text.data(), text.capacity()); text.clear(); }

}  // namespace

SecretText::SecretText(std::string&& text) noexcept : text_(std::move(text)) { WipeAll(text); }

SecretText SecretText::Copy(std::string_view text) {
    std::string copy;
    copy.reserve(text.size());  // one allocation: no abandoned smaller buffer
    copy.append(text);
    return SecretText(std::move(copy));
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { WipeAll(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        WipeAll(text_);
        text_ = std::move(other.text_);
        WipeAll(other.text_);
    }
    return *this;
}

SecretText::~SecretText() { WipeAll(text_); }

void SecretText::Clear() noexcept { WipeAll(text_); }

// The loop ORs the XOR of every byte pair, with the shorter side padded with zeros. "ab" against
// "ab\0" would match byte for byte, so the flag of 1 for unequal lengths decides.
bool SecretText::Equals(std::string_view other) const noexcept {
    const std::size_t length = std::max(text_.size(), other.size());
    unsigned char difference = text_.size() == other.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char a = i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
        const unsigned char b = i < other.size() ? static_cast<unsigned char>(other[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

}  // namespace korvane
