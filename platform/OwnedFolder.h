#pragma once
// A folder that belongs to the user we act for, opened once and then used
// only through its descriptor. An elevated worker treats the user's work
// folder as hostile: a link, a swapped folder, a FIFO or a planted file can
// never steer what it reads or where it writes.
#include "platform/Fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

class OwnedFolder {
public:
    // Opens path without following a link anywhere in it and checks that it
    // is a folder of ownerUid that nobody else may enter (mode 0700).
    // Throws SetupError naming the folder otherwise.
    static OwnedFolder Open(const std::filesystem::path& path, unsigned ownerUid);

    const std::filesystem::path& Path() const { return path_; }
    unsigned OwnerUid() const { return uid_; }

    // Reads a regular file of the owner, opened without following a link or
    // waiting on a FIFO. Nothing when it does not exist or is larger than
    // maxBytes; SetupError when it is anything else.
    std::optional<std::string> Read(std::string_view name, std::uintmax_t maxBytes) const;
    // Writes a new file with mode 0600 that belongs to the owner from its
    // first moment, then renames it over name (through name + suffix). An
    // existing file is replaced, never written into, and its mode is not kept.
    void Replace(std::string_view name, std::string_view content, std::string_view suffix = ".tmp") const;
    // Whether an entry of that name exists (a link counts, unfollowed).
    bool Exists(std::string_view name) const;
    // Removes the entry (a link itself); absence is fine. Never throws.
    void Remove(std::string_view name) const noexcept;

private:
    OwnedFolder(UniqueFd fd, std::filesystem::path path, unsigned uid, unsigned gid)
        : fd_(std::move(fd)), path_(std::move(path)), uid_(uid), gid_(gid) {}

    UniqueFd fd_;
    std::filesystem::path path_;
    unsigned uid_;
    unsigned gid_;
};

}  // namespace korvane::platform
