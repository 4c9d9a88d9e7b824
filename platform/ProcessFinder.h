#pragma once
// Who uses a file, and which processes run a program (the Restart Manager
// and tool-help snapshots of Windows): read from /proc. A file is in use when
// a process executes it, maps it or holds it open. Processes we may not
// inspect are skipped.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvane::platform {

struct ProcessOwner {
    int pid = 0;
    std::string name;  // the executable's file name; empty when the process is gone
};

struct FileInUse {
    std::filesystem::path file;
    std::vector<ProcessOwner> owners;
};

class ProcessFinder {
public:
    virtual ~ProcessFinder() = default;
    // The files of the list (existing ones, compared by device and inode)
    // that some process uses, each with its users; one pass over /proc.
    virtual std::vector<FileInUse> FilesInUse(const std::vector<std::filesystem::path>& files) = 0;
    // Processes whose executable is exactly this file.
    virtual std::vector<ProcessOwner> ProcessesRunning(const std::filesystem::path& executable) = 0;
};

std::unique_ptr<ProcessFinder> NewSystemProcessFinder();

}  // namespace korvane::platform
