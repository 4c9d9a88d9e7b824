/*
 * Finds or creates system accounts that are not root, have a uid below 1000 and a shell that
 * refuses login, by reading passwd and running useradd. It also hands folders to such accounts or
 * opens them to their group. When KnownFolders sets systemRoot, reading and useradd both work on a
 * copy of the account database under that root. FindSystemAccount is the gate: a name that exists
 * but fails the checks throws instead of being used. The folder functions open with O_NOFOLLOW and
 * act through the descriptor, so the check and the change hit the same directory.
 */
#include "platform/SystemAccounts.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Debian's range of dynamically allocated system accounts ends below this.
constexpr unsigned kFirstOrdinaryUid = 1000;
// Given to useradd as the shell and accepted by CannotLogIn, so accounts this file creates pass
// FindSystemAccount's check.
constexpr const char* kNoLogin = "/usr/sbin/nologin";

// The folder of the account database: the computer's, or the test root's.
fs::path AccountFolder() {
    const fs::path root = GetKnownFolders().systemRoot;
    // An empty systemRoot means the computer's own /etc.
    return root.empty() ? fs::path("/etc") : root / "etc";
}

std::string Shown(std::string_view name) { return std::string(name); }

bool CannotLogIn(std::string_view shell) {
    return shell == kNoLogin || shell == "/sbin/nologin" || shell == "/bin/false" || shell == "/usr/bin/false";
}

// The test root's account database starts as a copy of the computer's, so
// that a new account never takes the number of an account of the computer.
void PrepareTestAccountFolder(const fs::path& folder) {
    CreateDirectoriesNoLinks(folder, 0755);
    for (const char* file : {"passwd", "group"}) {
        // symlink_status counts a link as present without following it. Files already there are
        // kept, so the copy is made only once.
        if (fs::exists(fs::symlink_status(folder / file))) continue;
        // Reads at most 16 << 20 = 16777216 bytes. An unreadable /etc file gives an empty copy.
        auto text = ReadFileLimited(fs::path("/etc") / file, 16u << 20);
        CreateFileExclusive(folder / file, text.value_or(""), 0644);
    }
}

std::string FirstLine(std::string text) {
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

}  // namespace

std::optional<SystemAccount> FindSystemAccount(std::string_view name) {
    const fs::path file = AccountFolder() / "passwd";
    // The "e" mode flag opens the stream close-on-exec.
    std::unique_ptr<FILE, decltype(&std::fclose)> stream(std::fopen(file.c_str(), "re"), &std::fclose);
    if (!stream) {
        // A missing passwd file means no account exists.
        if (errno == ENOENT) return std::nullopt;
        throw SetupError("Nie odczytano kont systemowych z " + file.string() + ": " + SystemErrorText(errno) + ".");
    }
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // Entries come from this file, not from other account sources. The loop ends at end of file or
    // on a read error, and either ends with nothing found.
    while (::fgetpwent_r(stream.get(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        if (name != found->pw_name) continue;
        // uid 998 with /usr/sbin/nologin is returned. uid 1001 with /bin/bash, or uid 0, throws
        // rather than return nothing, so no second account of that name is created.
        if (found->pw_uid == 0 || found->pw_uid >= kFirstOrdinaryUid || !CannotLogIn(found->pw_shell)) {
            throw SetupError("Konto " + Shown(name) +
                             " istnieje, ale nie jest kontem systemowym bez logowania; nie powierzono mu uslugi.");
        }
        return SystemAccount{found->pw_name, static_cast<unsigned>(found->pw_uid),
                             static_cast<unsigned>(found->pw_gid)};
    }
    return std::nullopt;
}

SystemAccount EnsureSystemAccount(std::string_view name, std::string_view description) {
    if (auto existing = FindSystemAccount(name)) return *existing;
    const fs::path root = GetKnownFolders().systemRoot;
    ProcessStart start;
    start.program = "/usr/sbin/useradd";
    if (!root.empty()) {
        PrepareTestAccountFolder(root / "etc");
        // --prefix makes useradd apply its changes to the database under the test root.
        start.args = {"--prefix", root.string()};
    }
    start.args.insert(start.args.end(), {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                                         "--shell", kNoLogin, "--comment", std::string(description),
                                         std::string(name)});
    start.pipeStderr = true;
    Process process = Process::Start(start);
    const ProcessOutput output = process.ReadOutput(64 * 1024, std::chrono::seconds(60));
    // The exit code is taken only when ReadOutput reports the output complete. Otherwise, or when
    // Wait gives no code, the process is terminated.
    const std::optional<int> code = output.complete ? process.Wait(std::chrono::seconds(10)) : std::nullopt;
    if (!code) {
        process.Terminate(-1);
        process.Wait(std::chrono::seconds(5));
    }
    // An empty code also compares unequal to 0, so a timeout and a nonzero exit both throw. Only a
    // real code uses useradd's first error line.
    if (code != 0) {
        throw SetupError("Nie utworzono konta systemowego " + Shown(name) + ": " +
                         (code ? FirstLine(output.err) : std::string("useradd nie zakonczyl sie w czasie")) + ".");
    }
    // Reading the entry back picks up the uid and gid useradd chose and runs the same checks on
    // them.
    if (auto created = FindSystemAccount(name)) return *created;
    throw SetupError("Nie utworzono konta systemowego " + Shown(name) + ".");
}

UserAccount AsUserAccount(const SystemAccount& account) {
    UserAccount user;
    user.uid = account.uid;
    user.gid = account.gid;
    // Only the primary group is listed, and the home is the root folder.
    user.groups = {account.gid};
    user.name = account.name;
    user.home = "/";
    return user;
}

void GiveFolderToAccount(const fs::path& folder, const SystemAccount& account) {
    CreateFolderExclusive(folder, 0700);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        throw SetupError("Nie otwarto katalogu " + folder.string() + ": " + SystemErrorText(errno) + ".");
    }
    // A root-owned folder, as a fresh one made under root is, or one the account already owns, is
    // accepted. Any other owner is refused.
    if (st.st_uid != 0 && st.st_uid != account.uid) {
        throw SetupError("Katalog " + folder.string() + " nalezy do innego konta; nie przekazano go kontu " +
                         account.name + ".");
    }
    if (::fchown(fd.Get(), account.uid, account.gid) != 0 || ::fchmod(fd.Get(), 0700) != 0) {
        throw SetupError("Nie przekazano katalogu " + folder.string() + " kontu " + account.name + ": " +
                         SystemErrorText(errno) + ".");
    }
}

void OpenFolderToAccount(const fs::path& folder, const SystemAccount& account) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        throw SetupError("Nie otwarto katalogu " + folder.string() + ": " + SystemErrorText(errno) + ".");
    }
    if (st.st_uid != ::geteuid()) {
        throw SetupError("Katalog " + folder.string() + " nalezy do innego konta; nie udostepniono go kontu " +
                         account.name + ".");
    }
    // uid -1 leaves the owner unchanged. The group becomes the account's, and 0750 lets that group
    // list and enter but not write.
    if (::fchown(fd.Get(), static_cast<uid_t>(-1), account.gid) != 0 || ::fchmod(fd.Get(), 0750) != 0) {
        throw SetupError("Nie udostepniono katalogu " + folder.string() + " kontu " + account.name + ": " +
                         SystemErrorText(errno) + ".");
    }
}

bool OnlyRootOrAccountCanChange(const fs::path& folder, std::string_view accountName) {
    struct stat st{};
    // lstat makes a link fail S_ISDIR. A group or other write bit (022) also gives false.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return false;
    if (st.st_uid == 0) return true;
    const auto account = FindSystemAccount(accountName);
    // Besides root, only the named account's own uid may own the folder. An account that does not
    // exist gives false.
    return account && st.st_uid == account->uid;
}

std::optional<fs::path> FolderClosedToAccount(const fs::path& path, const SystemAccount& account) {
    fs::path walked;
    // Each prefix of the absolute path is checked in turn: for /srv/app these are /, /srv and
    // /srv/app.
    for (const auto& part : fs::absolute(path).lexically_normal()) {
        walked /= part;
        struct stat st{};
        // stat follows links. A part that cannot be stat'ed is returned as the blocking one.
        if (::stat(walked.c_str(), &st) != 0) return walked;
        if (!S_ISDIR(st.st_mode)) continue;
        // Exactly one class of bits applies, as owner, then group, then other. Only the account's
        // primary gid is compared. A root:root 0750 folder is checked on S_IXOTH, which is clear,
        // so it is returned.
        const bool enters = st.st_uid == account.uid   ? (st.st_mode & S_IXUSR) != 0
                            : st.st_gid == account.gid ? (st.st_mode & S_IXGRP) != 0
                                                       : (st.st_mode & S_IXOTH) != 0;
        if (!enters) return walked;
    }
    // Nothing means every existing directory on the path has the search bit for the account.
    return std::nullopt;
}

}  // namespace korvane::platform
