/*
 * Reads an operator login from a small text file under the ProgramData known folder. The first
 * line holds the login and the second line holds the password. Reading is capped at 4096 bytes,
 * and any failure or malformed content gives no login rather than an error.
 */
#include "onyx/uKorvaneLoginFile.h"

#include "common/Encoding.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"

namespace korvane::onyx {

namespace {
constexpr std::uintmax_t kLoginFileLimit = 4096;
}

std::filesystem::path KorvaneLoginFilePath() {
    return platform::GetKnownFolders().programData / "vespik" / "korvane.login";
}

std::optional<KorvaneLogin> ParseKorvaneLoginFile(std::string_view text) {
    if (!IsValidUtf8(text)) return std::nullopt;
    // A leading UTF-8 byte-order mark is dropped so it does not become part of the login.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::size_t first = text.find('\n');
    // Without any newline there is no password line, so there is no login.
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('\n', first + 1);
    // Only the login is trimmed. For "abc\nxyz\r\nextra", the password is "xyz", and any lines
    // after the second are ignored.
    std::string login(Trim(text.substr(0, first)));
    std::string_view password =
        text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (!password.empty() && password.back() == '\r') password.remove_suffix(1);
    if (login.empty() || password.empty()) return std::nullopt;
    return KorvaneLogin{std::move(login), SecretText::Copy(password)};
}

std::optional<KorvaneLogin> ReadKorvaneLoginFile(const std::filesystem::path& path) {
    try {
        auto read = platform::ReadFileLimited(path, kLoginFileLimit);
        if (!read) return std::nullopt;
        // The raw file text is held in SecretText, and parsing works on its view.
        const SecretText text(std::move(*read));
        return ParseKorvaneLoginFile(text.View());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvane::onyx
