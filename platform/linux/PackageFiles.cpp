/*
 * Decides whether a file installed by a package is still as a dpkg-style database records it and,
 * if so, gives its SHA-256. UnchangedPackageFileSha256 checks that the path is absolute and
 * normal, that no link lies on it and that only root can change it. It also checks that the status
 * file lists the package as installed. It then compares the MD5 from the package's hash lists with
 * an MD5 computed in the same read as the SHA-256. Every failed check, and any exception thrown,
 * gives nothing.
 */
#include "platform/PackageFiles.h"

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "platform/Fd.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// 64 << 20 = 67108864 bytes, the most read from any database file.
constexpr std::uintmax_t kDatabaseFileLimit = 64u << 20;

// The "Version:" of the package's stanza when it is installed.
std::optional<std::string> InstalledVersion(const fs::path& database, std::string_view package) {
    // No status file, or one ReadFileLimited does not return, means no installed version.
    const auto status = ReadFileLimited(database / "status", kDatabaseFileLimit);
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    bool inPackage = false, installed = false;
    std::string version;
    // A version counts only when the same stanza named the package and marked it installed.
    const auto stanzaEnd = [&]() -> std::optional<std::string> {
        if (inPackage && installed && !version.empty()) return version;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        // A blank line ends a stanza; the reset keeps one package's version from being credited to
        // the next.
        if (line.empty()) {
            if (auto found = stanzaEnd()) return found;
            inPackage = installed = false;
            version.clear();
        } else if (line.rfind("Package: ", 0) == 0) {
            // Skips the 9 characters of "Package: ". The match is exact, so "Package: openssl-dev"
            // does not match "openssl".
            inPackage = line.substr(9) == package;
        } else if (line == "Status: install ok installed") {
            installed = true;
        } else if (line.rfind("Version: ", 0) == 0) {
            version = line.substr(9);
        }
    }
    // The last stanza may have no trailing blank line.
    return stanzaEnd();
}

// The recorded MD5 of the file in the package's hash list ("<pkg>.md5sums",
// or "<pkg>:<arch>.md5sums" for a package of several architectures).
std::optional<std::string> RecordedHash(const fs::path& database, std::string_view package,
                                        const std::string& relative) {
    // The plain list is tried first, then any architecture-qualified ones.
    std::vector<fs::path> lists{database / "info" / (std::string(package) + ".md5sums")};
    std::error_code ec;
    // With ec, a missing or unreadable info folder just yields no extra lists instead of throwing.
    for (const auto& entry : fs::directory_iterator(database / "info", ec)) {
        const std::string name = entry.path().filename().string();
        // Example: package "libc6" also picks up "libc6:amd64.md5sums", but not
        // "libc6-dev.md5sums".
        if (name.rfind(std::string(package) + ":", 0) == 0 && name.ends_with(".md5sums")) lists.push_back(entry.path());
    }
    for (const auto& list : lists) {
        const auto content = ReadFileLimited(list, kDatabaseFileLimit);
        if (!content) continue;
        std::istringstream lines(*content);
        std::string line;
        // Characters 0 to 31 are the hash, 32 and 33 the separator, and 34 onward the path; size >
        // 34 demands a non-empty path.
        while (std::getline(lines, line)) {
            // "<32 hex>  <path without the leading slash>"
            if (line.size() > 34 && line.compare(32, 2, "  ") == 0 && line.substr(34) == relative)
                return line.substr(0, 32);
        }
    }
    return std::nullopt;
}

struct FileDigests {
    std::string md5;     // what the package database records
    std::string sha256;  // what installations record
};

// Both digests from one read of one descriptor, so that what was checked
// against the package is what the caller records.
std::optional<FileDigests> ReadFileDigests(const fs::path& file) {
    // O_NOFOLLOW refuses a link as the final component.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return std::nullopt;
    // The context is freed on every return path, early failures included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    Sha256 sha256;
    std::uint8_t block[65536];
    while (true) {
        const ssize_t got = ::read(fd.Get(), block, sizeof block);
        // Any read error, EINTR included, gives nothing rather than a partial digest.
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(got)) != 1) return std::nullopt;
        sha256.Update(std::span<const std::uint8_t>(block, static_cast<std::size_t>(got)));
    }
    // Sized for the largest digest, then shrunk to what MD5 produced (16 bytes).
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::nullopt;
    digest.resize(size);
    // Lower-case hex; the comparison with the recorded hash is exact, so letter case matters.
    return FileDigests{HexLower(digest), sha256.FinalHex()};
}

}  // namespace

std::optional<std::string> UnchangedPackageFileSha256(const fs::path& file, std::string_view package,
                                                      const fs::path& database) {
    // Example: "/usr/bin/../bin/x" normalises to "/usr/bin/x" and is refused, since it would never
    // match a list entry.
    if (!file.is_absolute() || file.lexically_normal() != file || package.empty()) return std::nullopt;
    try {
        if (FirstSymlinkInChain(file) || !OnlyRootCanChange(file)) return std::nullopt;
        if (!InstalledVersion(database, package)) return std::nullopt;
        // Example: "/usr/bin/x" becomes "usr/bin/x", the form the hash lists use.
        const auto recorded = RecordedHash(database, package, file.string().substr(1));
        if (!recorded) return std::nullopt;
        const auto actual = ReadFileDigests(file);
        if (!actual || actual->md5 != *recorded) return std::nullopt;
        return actual->sha256;
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable record proves nothing
    }
}

// True exactly when the full check would return a SHA-256.
bool IsUnchangedPackageFile(const fs::path& file, std::string_view package, const fs::path& database) {
    return UnchangedPackageFileSha256(file, package, database).has_value();
}

std::optional<std::string> InstalledPackageVersion(std::string_view package, const fs::path& database) {
    try {
        // Any exception thrown while reading or parsing the status file gives nothing.
        return InstalledVersion(database, package);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvane::platform
