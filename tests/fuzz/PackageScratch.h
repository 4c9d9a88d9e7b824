#pragma once
// The scratch system root of the package fuzz targets: a folder of this
// process with one program in it, written and read back as whole files.
#include "platform/Files.h"
#include "platform/Process.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::fuzz {

class PackageScratch {
public:
    explicit PackageScratch(std::string_view target)
        : root_(std::filesystem::temp_directory_path() /
                ("korvane-fuzz-" + std::string(target) + "-" + std::to_string(platform::CurrentProcessId()))) {}

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path Program() const { return root_ / "KORVANE" / "KorvaneTCR"; }

    void Clear() const {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Every regular file under the root with its content.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                files[it->path().lexically_relative(root_).generic_string()] =
                    platform::ReadFileLimited(it->path(), 1u << 20).value_or("(too large)");
            }
        }
        return files;
    }

    static void Put(const std::filesystem::path& file, std::string_view content) {
        platform::CreateDirectoriesNoLinks(file.parent_path());
        platform::WriteFileAtomic(file, content);
    }

private:
    std::filesystem::path root_;
};

}  // namespace korvane::fuzz
