/*
 * Works out which user the process acts for and where that user's and the machine's folders lie.
 * Under an effective root, the uid comes from PKEXEC_UID or SUDO_UID. The home folder and user
 * name then come from the password database rather than the inherited environment. GetKnownFolders
 * maps a Windows-style folder set onto Linux paths. When KORVANE_SYSTEM_ROOT is set, it maps them
 * instead onto a Windows-like tree under that root, with the user folder named after
 * CurrentUserName.
 */
#include "platform/KnownFolders.h"
#include "platform/LogFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, so callers fall back to their defaults.
std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The whole text must be an unsigned decimal. "1000" gives 1000, while "1000x", "-1" or a value
// too big for unsigned give nothing.
std::optional<unsigned> ParseUid(const std::string& text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

struct UserEntry {
    std::string name;
    fs::path home;
};

std::optional<UserEntry> LookUpUser(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        // The buffer starts at 16 KiB and doubles on ERANGE while under 1 MiB. An entry too big
        // for 1 MiB, a lookup error or an unknown uid give nothing.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return UserEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
    }
}

// The home folder of the user we act for. After pkexec the environment
// belongs to root, so $HOME is trusted only when we act for ourselves.
fs::path HomeFolder() {
    unsigned uid = CurrentUserId();
    if (uid == static_cast<unsigned>(getuid())) {
        if (auto home = Env("HOME")) return *home;
    }
    if (auto user = LookUpUser(uid); user && !user->home.empty()) return user->home;
    // Last resort when no home is known, for example /tmp/korvane-home-1000 for uid 1000.
    return fs::path("/tmp") / ("korvane-home-" + std::to_string(uid));
}

}  // namespace

unsigned CurrentUserId() {
    if (geteuid() == 0) {
        // Checked only under an effective root. PKEXEC_UID is tried before SUDO_UID, and a value
        // that does not parse passes on to the next.
        for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
            if (auto text = Env(name)) {
                if (auto uid = ParseUid(*text)) return *uid;
            }
        }
    }
    return static_cast<unsigned>(getuid());
}

fs::path MachineLogFolder() {
    if (auto root = Env("KORVANE_SYSTEM_ROOT")) return fs::path(*root) / "ProgramData" / "KorvaneSETUP" / "logs";
    return "/var/log/KorvaneSETUP";
}

bool ActsForAnotherUser() { return geteuid() == 0 && CurrentUserId() != 0; }

// Unlike CurrentUserId, only PKEXEC_UID counts here, so under sudo the owner stays the real uid.
unsigned WorkFolderOwnerId() {
    if (geteuid() == 0) {
        if (auto text = Env("PKEXEC_UID")) {
            if (auto uid = ParseUid(*text)) return *uid;
        }
    }
    return static_cast<unsigned>(getuid());
}

std::string CurrentUserName() {
    unsigned uid = CurrentUserId();
    if (auto user = LookUpUser(uid); user && !user->name.empty()) return user->name;
    // Falls back to the uid in decimal when no name is found.
    return std::to_string(uid);
}

KnownFolders GetKnownFolders() {
    KnownFolders folders;
    if (auto root = Env("KORVANE_SYSTEM_ROOT")) {
        const fs::path r = *root;
        // The user folder is named after CurrentUserName, so a uid with no name in the password
        // database gets a folder named by its number.
        const fs::path user = r / "Users" / CurrentUserName();
        folders.systemRoot = r;
        folders.programFiles = r / "ProgramFiles";
        folders.programW6432 = r / "ProgramFiles";
        folders.programData = r / "ProgramData";
        folders.localAppData = user / "AppData" / "Local";
        folders.roamingAppData = user / "AppData" / "Roaming";
        folders.temp = r / "Temp";
        folders.desktop = user / "Desktop";
        folders.startMenu = user / "StartMenu";
        folders.startup = user / "StartMenu" / "Startup";
        folders.commonDesktop = r / "Users" / "Public" / "Desktop";
        folders.commonStartMenu = r / "ProgramData" / "StartMenu";
        folders.commonStartup = r / "ProgramData" / "StartMenu" / "Startup";
        folders.runtime = r / "Run";
        folders.machineLocks = r / "Run" / "Global";
        folders.userProfile = user;
        return folders;
    }
    const fs::path home = HomeFolder();
    folders.userProfile = home;
    folders.programFiles = "/opt";
    folders.programW6432 = "/opt";
    folders.programData = "/var/lib";
    folders.localAppData = home / ".local" / "share";
    folders.roamingAppData = home / ".config";
    // An empty TMPDIR also falls back to /tmp.
    folders.temp = Env("TMPDIR").value_or("/tmp");
    folders.desktop = home / "Desktop";
    folders.startMenu = home / ".local" / "share" / "applications";
    folders.startup = folders.roamingAppData / "autostart";
    // No desktop folder is common to all users on Linux: the links lie where
    // root keeps them for the desktop sessions to offer.
    folders.commonDesktop = "/usr/local/share/korvane/Desktop";
    folders.commonStartMenu = "/usr/local/share/applications";
    folders.commonStartup = "/etc/xdg/autostart";
    // Its own folder in /run, where only root makes anything: in the shared
    // /run/lock any user could make the name first.
    folders.machineLocks = "/run/korvane-locks";
    // Root without XDG_RUNTIME_DIR uses /run/korvane. Other users get /tmp/korvane-<euid>, for
    // example /tmp/korvane-1000.
    if (auto runtime = Env("XDG_RUNTIME_DIR")) {
        folders.runtime = *runtime;
    } else if (geteuid() == 0) {
        folders.runtime = "/run/korvane";
    } else {
        folders.runtime = fs::path("/tmp") / ("korvane-" + std::to_string(geteuid()));
    }
    return folders;
}

}  // namespace korvane::platform
