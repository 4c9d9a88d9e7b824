#pragma once
// A temporary system root for one test: KORVANE_SYSTEM_ROOT points at a
// fresh folder that is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::test {

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        // Services that run as an account of their own (the database server)
        // pass through the root as they pass through /opt on a computer.
        ::chmod(root_.c_str(), 0711);
        previous_ = std::getenv("KORVANE_SYSTEM_ROOT") ? std::getenv("KORVANE_SYSTEM_ROOT") : "";
        setenv("KORVANE_SYSTEM_ROOT", root_.c_str(), 1);
    }
    ~TempRoot() {
        if (previous_.empty()) unsetenv("KORVANE_SYSTEM_ROOT");
        else setenv("KORVANE_SYSTEM_ROOT", previous_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& Path() const { return root_; }

private:
    std::filesystem::path root_;
    std::string previous_;
};

// The built installer, from the build folder CTest passes in.
inline std::filesystem::path InstallerExecutable() {
    return std::filesystem::path(KORVANE_TEST_BUILD_DIR) / "KorvaneSETUP.exe";
}

inline std::filesystem::path SourceDir() { return std::filesystem::path(KORVANE_TEST_SOURCE_DIR); }

}  // namespace korvane::test
