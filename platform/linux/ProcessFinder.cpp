/*
 * Finds which running processes use given files, or run a given executable, by scanning /proc.
 * Files are matched by their device and inode pair from stat, so two paths to the same file match.
 * For each process, the exe link, every open descriptor and every mapped file are gathered into a
 * set of such pairs, and that set is checked against the wanted pairs. ProcessIds supplies the
 * pids.
 */
#include "platform/ProcessFinder.h"

#include "platform/ProcessInfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// stat follows links, so for /proc/<pid>/exe and fd entries this gives the identity of the target
// file, not of the link. It is nullopt when the target is gone or not readable.
std::optional<FileId> IdOf(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

// Returns the file name only, without folders. It is empty when the exe link cannot be read.
std::string ExecutableName(const fs::path& proc) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc / "exe", ec);
    if (ec) return {};
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // Once the running executable has been unlinked, the kernel adds " (deleted)" to the link
    // target. Cutting it off gives back the plain file name.
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
}

// Every file the process executes, holds open or maps.
std::set<FileId> FilesOf(const fs::path& proc) {
    std::set<FileId> ids;
    if (auto exe = IdOf(proc / "exe")) ids.insert(*exe);
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (auto id = IdOf(it->path())) ids.insert(*id);
    }
    // "address perms offset major:minor inode path"
    std::ifstream maps(proc / "maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string address, perms, offset, device;
        unsigned long long inode = 0;
        // Anonymous mappings show inode 0 and are skipped. Lines that do not parse are skipped
        // too.
        if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0) continue;
        const auto colon = device.find(':');
        if (colon == std::string::npos) continue;
        // The device field is hex. For example, "08:01" gives major 8 and minor 1, and makedev
        // rebuilds the same dev_t that stat reports.
        const unsigned major = static_cast<unsigned>(std::strtoul(device.substr(0, colon).c_str(), nullptr, 16));
        const unsigned minor = static_cast<unsigned>(std::strtoul(device.substr(colon + 1).c_str(), nullptr, 16));
        // The set drops repeats, so a library that is both mapped and held open counts once.
        ids.insert(FileId{makedev(major, minor), static_cast<ino_t>(inode)});
    }
    return ids;
}

class LinuxProcessFinder : public ProcessFinder {
public:
    std::vector<FileInUse> FilesInUse(const std::vector<fs::path>& files) override {
        std::map<FileId, std::size_t> wanted;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // emplace keeps the first index when two input paths name the same file, so later
            // duplicates get no entry of their own. Paths that cannot be stat'ed are left out.
            if (auto id = IdOf(files[i])) wanted.emplace(*id, i);
        }
        std::map<std::size_t, std::vector<ProcessOwner>> found;
        if (wanted.empty()) return {};
        for (int pid : ProcessIds()) {
            const fs::path proc = "/proc/" + std::to_string(pid);
            for (const FileId& id : FilesOf(proc)) {
                auto it = wanted.find(id);
                // A process is listed at most once per wanted file, because FilesOf returns a set.
                if (it != wanted.end()) found[it->second].push_back(ProcessOwner{pid, ExecutableName(proc)});
            }
        }
        std::vector<FileInUse> result;
        // Only files with at least one owner appear, ordered by their index in the input.
        for (auto& [index, owners] : found) result.push_back(FileInUse{files[index], std::move(owners)});
        return result;
    }

    std::vector<ProcessOwner> ProcessesRunning(const fs::path& executable) override {
        std::vector<ProcessOwner> result;
        const std::optional<FileId> target = IdOf(executable);
        if (!target) return result;
        for (int pid : ProcessIds()) {
            const fs::path proc = "/proc/" + std::to_string(pid);
            // Comparing optionals: a process whose exe cannot be stat'ed gives nullopt and never
            // equals the engaged target.
            if (IdOf(proc / "exe") == target) result.push_back(ProcessOwner{pid, ExecutableName(proc)});
        }
        return result;
    }
};

}  // namespace

std::unique_ptr<ProcessFinder> NewSystemProcessFinder() { return std::make_unique<LinuxProcessFinder>(); }

}  // namespace korvane::platform
