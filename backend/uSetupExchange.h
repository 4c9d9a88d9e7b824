#pragma once
// The worker's two questions to the window (close running programs, the
// database password), served one poll step at a time from the work folder.
#include "common/SecretText.h"

#include <filesystem>
#include <functional>
#include <string>

namespace korvane {

// Answers true only when the person agreed to close the programs.
using CloseQuestionCallback = std::function<bool(const std::string& message)>;
// Returns the password, empty for cancel.
using DatabaseQuestionCallback = std::function<SecretText(const std::string& message)>;

// One poll step each; a missing callback answers "no" / empty. Throws
// SetupError with the exact refusal message for a malformed request.
void ServeCloseQuestion(const std::filesystem::path& workFolder, const CloseQuestionCallback& callback);
void ServeDatabaseQuestion(const std::filesystem::path& workFolder, const DatabaseQuestionCallback& callback);

}  // namespace korvane
