#pragma once
// System accounts for services that need no root (the database server): no
// login shell, no home, a group of their own, created the way Debian's
// packages create theirs (useradd --system). With KORVANE_SYSTEM_ROOT set the
// accounts live in that root's etc/passwd, so a test never adds one to the
// computer.
#include "platform/Process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

struct SystemAccount {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;  // its primary group
};

// The account of that name; nothing when there is none. An account of that
// name that is root, an ordinary user (uid 1000 or above) or may log in is
// refused with a sentence: nothing of a service is handed to it.
std::optional<SystemAccount> FindSystemAccount(std::string_view name);
// The same, creating the account first when it is missing.
SystemAccount EnsureSystemAccount(std::string_view name, std::string_view description);
// How Process::StartAs runs a program as the account (its group only).
UserAccount AsUserAccount(const SystemAccount& account);

// A folder of the account's own (mode 0700) in a folder only root changes:
// created when missing, never through a link, and handed over through its
// descriptor. A folder of anyone but root or the account is refused.
void GiveFolderToAccount(const std::filesystem::path& folder, const SystemAccount& account);
// A folder of root's that the account may enter and read, nobody else
// (root:<the account's group>, mode 0750), set through its descriptor.
void OpenFolderToAccount(const std::filesystem::path& folder, const SystemAccount& account);
// Whether only root and the named account can change what is in folder: it
// is a folder (not a link) of root's or that account's that nobody else may
// write in.
bool OnlyRootOrAccountCanChange(const std::filesystem::path& folder, std::string_view accountName);
// Whether the account may pass through every folder on the way to path.
// Nothing when it may; else the first folder it may not enter.
std::optional<std::filesystem::path> FolderClosedToAccount(const std::filesystem::path& path,
                                                           const SystemAccount& account);

}  // namespace korvane::platform
