#pragma once
// Known folders. With KORVANE_SYSTEM_ROOT set every folder lies under that
// root (the demo and all tests use one); without it, FHS places.
#include <filesystem>
#include <string>

namespace korvane::platform {

struct KnownFolders {
    std::filesystem::path systemRoot;    // empty without KORVANE_SYSTEM_ROOT
    std::filesystem::path programFiles;  // %ProgramFiles%
    std::filesystem::path programW6432;  // %ProgramW6432% (same place on Linux)
    std::filesystem::path programData;   // %ProgramData%
    std::filesystem::path localAppData;  // %LOCALAPPDATA% of the current user
    std::filesystem::path roamingAppData;  // %APPDATA% of the current user
    std::filesystem::path temp;          // %TEMP% (long form)
    std::filesystem::path desktop;
    std::filesystem::path startMenu;     // the user's Start menu programs
    std::filesystem::path startup;       // the user's start-up folder
    // The same for every user of the computer: places only root may change.
    std::filesystem::path commonDesktop;
    std::filesystem::path commonStartMenu;
    std::filesystem::path commonStartup;
    std::filesystem::path runtime;       // lock files and sockets of this user
    // Lock files of "Global\..." mutexes: one folder for the whole machine,
    // owned by root, whatever the user or the environment.
    std::filesystem::path machineLocks;
    std::filesystem::path userProfile;   // %USERPROFILE%: the home of the current user
};

// Read from the environment on every call (cheap), so a test may set the root.
KnownFolders GetKnownFolders();

// The name of the user the process acts for: after pkexec or sudo, the
// invoking user, as an elevated Windows process keeps its user.
std::string CurrentUserName();
unsigned CurrentUserId();
// Root acting for an ordinary user (after pkexec or sudo): everything that
// user can touch is hostile input.
bool ActsForAnotherUser();
// Who made the work folders this process serves: after pkexec the invoking
// user (their window made them); otherwise this process's own user, root
// under sudo included (the window itself ran as root).
unsigned WorkFolderOwnerId();

}  // namespace korvane::platform
