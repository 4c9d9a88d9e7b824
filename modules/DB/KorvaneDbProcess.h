#pragma once
// The runner of every database engine tool and the client option files that
// carry the root password to it (never the command line).
#include "common/SecretText.h"
#include "platform/Process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::chrono::milliseconds kDbToolBudget{120'000};

// Runs exe in its own folder with arguments (never logged), writes input to
// its standard input within the budget, waits for the exit within what is
// left and returns the standard output. A tool still running on any path is
// killed. Failures carry the sentences of the engine; only the error number,
// SQLSTATE, input line and a schema signal's name of the tool's error output
// are ever reported.
std::string InvokeDbProcess(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
                            std::string_view input = {}, std::chrono::milliseconds timeout = kDbToolBudget);

// The same, the tool running as account (root only): for what the database
// server's own account must own.
std::string InvokeDbProcessAs(const platform::UserAccount& account, const std::filesystem::path& exe,
                              const std::vector<std::string>& arguments, std::string_view input = {},
                              std::chrono::milliseconds timeout = kDbToolBudget);

// "; ERROR n (SQLSTATE); wiersz wejscia SQL l; NAME" from the first matching
// line of an error output; empty when none matches.
std::string DbErrorDetail(std::string_view errorOutput);

// The text of a client option file for root, connecting through the
// server's Unix socket (in the private database root: nobody else can take
// its place, as anyone can take a loopback port); quoted writes the password
// in double quotes with backslashes and quotes escaped. A password with CR,
// LF or NUL is refused.
SecretText DbClientConfigText(const SecretText& secret, const std::filesystem::path& socket, bool quoted = true);

// A client option file in the private folder (0600, created exclusively),
// deleted when the object ends, whatever the outcome.
class DbClientOptionFile {
public:
    DbClientOptionFile(std::filesystem::path path, const SecretText& secret, const std::filesystem::path& socket,
                       bool quoted = true);
    ~DbClientOptionFile();
    DbClientOptionFile(const DbClientOptionFile&) = delete;
    DbClientOptionFile& operator=(const DbClientOptionFile&) = delete;

    // Replaces the password (the operator's answer).
    void Rewrite(const SecretText& secret, const std::filesystem::path& socket);
    const std::filesystem::path& Path() const { return path_; }
    // "--defaults-file=" + the path, "--default-character-set=utf8mb4".
    std::vector<std::string> Arguments() const;

private:
    std::filesystem::path path_;
};

}  // namespace korvane
