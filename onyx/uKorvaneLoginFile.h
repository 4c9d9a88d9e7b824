#pragma once
// The developer login file: two lines, the login and the password, that fill
// the login fields of the main window (teacher) and of the tablets window.
// It only fills edits a person still confirms; nothing connects because of it.
#include "common/SecretText.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::onyx {

struct KorvaneLogin {
    std::string login;
    SecretText password;
};

// A fixed place in the program-data area (where Windows builds read
// "C:\vespik\korvane.login").
std::filesystem::path KorvaneLoginFilePath();

// UTF-8 (a byte-order mark is honoured); line 1 trimmed is the login, line 2
// the password. Nothing unless both are non-empty.
std::optional<KorvaneLogin> ParseKorvaneLoginFile(std::string_view text);

// Any read error is no login file.
std::optional<KorvaneLogin> ReadKorvaneLoginFile(const std::filesystem::path& path = KorvaneLoginFilePath());

}  // namespace korvane::onyx
