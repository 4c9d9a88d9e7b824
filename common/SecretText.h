#pragma once
// A secret (school key, PIN, password, token, key) as a value that cannot be
// forgotten: move-only, wiped on destruction and after a move; a copy must be
// spelled Clone(). Its bytes leave only through View(), for the moment of use.
#include <string>
#include <string_view>

namespace korvane {

class SecretText {
public:
    SecretText() = default;
    // Takes the text over and wipes what the source still held.
    explicit SecretText(std::string&& text) noexcept;
    // Copies the bytes (the source is not the secret's owner).
    static SecretText Copy(std::string_view text);

    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    SecretText Clone() const { return Copy(text_); }
    std::string_view View() const { return text_; }
    bool Empty() const { return text_.empty(); }
    std::size_t Size() const { return text_.size(); }
    // Wipes now; the value is empty afterwards.
    void Clear() noexcept;

    // Constant time over the longer length.
    bool Equals(std::string_view other) const noexcept;

private:
    std::string text_;
};

}  // namespace korvane
