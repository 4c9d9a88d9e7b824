/*
 * Maps "/"-separated relative paths under a fixed root to regular files on disk, and reads small
 * JSON objects (channel pointers, release sets, per-server snapshots) through that lookup. Every
 * read goes through Find, which refuses unsafe paths, links and non-regular files, so all other
 * methods get the same containment. Channel pointer reads first pass through Served, so a pointer
 * switched by PublishPointer is read from its "next/" copy from then on. The table of switched
 * paths sits behind a shared_ptr, so copies of a DownloadArea share their publications and their
 * mutex.
 */
#include "tools/central/DownloadArea.h"

#include "common/Errors.h"
#include "platform/Files.h"

#include <system_error>

namespace korvane::central {

namespace {

// Upper bound handed to ReadFileLimited for every JSON read (1024 * 1024 bytes).
constexpr std::uintmax_t kMaxManifest = 1024 * 1024;

// Splits on "/" and refuses any empty, "." or ".." segment: "a/b.json" passes, while "/a", "a//b",
// "a/" and "a/../b" fail. Refusing a leading "/" also keeps root_ / path from turning into an
// absolute path.
bool SafeRelative(std::string_view relative) {
    if (relative.empty() || relative.find('\\') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    // Uses "<=" so that a trailing "/" still yields one more (empty) segment and gets refused
    // instead of slipping past the loop.
    while (start <= relative.size()) {
        const auto end = relative.find('/', start);
        const auto segment = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<DownloadFile> DownloadArea::Find(std::string_view relative) const {
    if (!SafeRelative(relative)) return std::nullopt;
    // SafeRelative has already refused anything absolute or climbing, so the joined path stays
    // below root_.
    const auto path = root_ / std::filesystem::path(std::string(relative));
    std::error_code error;
    // Links are not followed: what is served is what the release build wrote.
    const auto status = std::filesystem::symlink_status(path, error);
    // A failed status, a folder, a link or a missing file all give nullopt rather than an error.
    if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
    // The size is read here, once, and the serving code sends exactly this many bytes.
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return DownloadFile{path, size};
}

std::optional<Json> DownloadArea::ReadJson(std::string_view relative) const {
    const auto file = Find(relative);
    if (!file) return std::nullopt;
    // Yields nothing when the file cannot be read within kMaxManifest.
    const auto text = platform::ReadFileLimited(file->path, kMaxManifest);
    if (!text) return std::nullopt;
    auto json = TryParseJson(*text);
    // Valid JSON that is not an object, such as an array, is treated as absent too.
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

std::optional<Json> DownloadArea::ChannelPointer(std::string_view channel) const {
    // The channel name becomes "<channel>.json" before Served maps it, so after
    // PublishPointer("beta", ...) this reads "next/beta.json".
    return ReadJson(Served(std::string(channel) + ".json"));
}

void DownloadArea::PublishPointer(const std::string& channel, const std::string& version) const {
    // The waiting pointer has to exist as a JSON object whose "channel" and "version" members
    // equal the arguments; only then are both it and its ".sig" path redirected. The signature
    // file itself is not checked here.
    const std::string waiting = "next/" + channel + ".json";
    const auto pointer = ReadJson(waiting);
    if (!pointer || JsonString(*pointer, "channel") != channel || JsonString(*pointer, "version") != version) {
        throw SetupError("Wydanie " + version + " kanału " + channel + " nie czeka na publikację.");
    }
    // The lock covers only the map write; the checks above read files without holding it.
    const std::lock_guard lock(published_->mutex);
    published_->paths[channel + ".json"] = waiting;
    published_->paths[channel + ".json.sig"] = waiting + ".sig";
}

std::string DownloadArea::Served(std::string_view relative) const {
    const std::lock_guard lock(published_->mutex);
    // The std::less<> comparator lets find take the string_view directly; unmapped paths come back
    // unchanged.
    const auto found = published_->paths.find(relative);
    return found == published_->paths.end() ? std::string(relative) : found->second;
}

std::optional<Json> DownloadArea::CurrentSet(std::string_view version) const {
    return ReadJson("releases/" + std::string(version) + "/release.json");
}

std::optional<Json> DownloadArea::Snapshot(std::string_view version, std::string_view srvSha256) const {
    return ReadJson("releases/" + std::string(version) + "/by-server/" + std::string(srvSha256) + ".json");
}

// Looks the package up with ManifestPackage, so both component groups count.
std::string ManifestSrvSha256(const Json& manifest) {
    const auto srv = ManifestPackage(manifest, "KorvaneSRV");
    return srv ? JsonString(*srv, "sha256") : std::string();
}

// Searches top-level "components" first, then "school_office"."components". When both hold the id,
// the top-level entry wins. Entries that are not objects are skipped.
std::optional<Json> ManifestPackage(const Json& manifest, std::string_view id) {
    const std::string key(id);
    if (manifest.contains("components") && manifest["components"].is_object() &&
        manifest["components"].contains(key) && manifest["components"][key].is_object()) {
        return manifest["components"][key];
    }
    if (manifest.contains("school_office") && manifest["school_office"].is_object()) {
        const auto& office = manifest["school_office"];
        if (office.contains("components") && office["components"].is_object() &&
            office["components"].contains(key) && office["components"][key].is_object()) {
            return office["components"][key];
        }
    }
    return std::nullopt;
}

}  // namespace korvane::central
