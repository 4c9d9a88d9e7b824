#pragma once
// The download area below "/downloads/": files of a folder that a release
// build filled, found by a safe relative path, and the manifests the
// installer API needs to answer about releases.
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::central {

struct DownloadFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
};

class DownloadArea {
public:
    explicit DownloadArea(std::filesystem::path root) : root_(std::move(root)) {}

    // A regular file for a relative path of "/"-separated segments; nothing
    // for "." or ".." segments, backslashes, empty segments or folders.
    std::optional<DownloadFile> Find(std::string_view relative) const;
    // A JSON object at a relative path (at most 1 MiB); nothing otherwise.
    std::optional<Json> ReadJson(std::string_view relative) const;

    std::optional<Json> ChannelPointer(std::string_view channel) const;
    std::optional<Json> CurrentSet(std::string_view version) const;
    std::optional<Json> Snapshot(std::string_view version, std::string_view srvSha256) const;

    const std::filesystem::path& Root() const { return root_; }

    // Moves a channel's pointer to a newer version whose pointer the release
    // build signed and left in "next/" (tests and the demo publish a newer
    // release without writing the release others share). Throws SetupError
    // when no such pointer waits for that channel and version.
    void PublishPointer(const std::string& channel, const std::string& version) const;
    // The relative path served for a requested one: the waiting pointer (and
    // its signature) once published, else the path itself.
    std::string Served(std::string_view relative) const;

private:
    struct Published {
        std::mutex mutex;
        std::map<std::string, std::string, std::less<>> paths;  // requested -> served
    };
    std::filesystem::path root_;
    std::shared_ptr<Published> published_ = std::make_shared<Published>();
};

// The sha256 of the KorvaneSRV package of a manifest, empty when absent.
std::string ManifestSrvSha256(const Json& manifest);
// A package entry from components or school_office.components.
std::optional<Json> ManifestPackage(const Json& manifest, std::string_view id);

}  // namespace korvane::central
