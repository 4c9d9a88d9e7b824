/*
 * Works out which exact release a saved attempt or an installed school server belongs to, and
 * lists the installed programs' versions against that release. The installed server's package
 * receipt is trusted only when its version matches the file version of KorvaneSRV.exe itself. The
 * context manifest is sought from three sources in order: the saved release, then the installed
 * server's receipt, then a single server package found in the state cache. Whichever source is
 * used, the snapshot is fetched by version plus the SRV package's SHA-256.
 */
#include "modules/School/KorvaneSchoolVersions.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Packages/KorvanePackages.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "platform/StreamFile.h"

#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = "VPS (wydanie szkoły)";
// Caps the receipt read at 4 MiB (4 << 20 bytes).
constexpr std::uintmax_t kMaxPackageReceipt = 4 << 20;

struct InstalledServer {
    std::string version;
    std::string sha256;
};

// The installed server's package receipt, proven by the program's own file
// version; nothing when the root has no server receipt.
std::optional<InstalledServer> ReadInstalledServer(const fs::path& root) {
    const fs::path folder = root / "KorvaneSRV";
    const std::optional<std::string> text = platform::ReadFileLimited(folder / kKorvaneReceiptName, kMaxPackageReceipt);
    if (!text) return std::nullopt;
    const std::optional<Json> receipt = TryParseJson(*text);
    if (!receipt || JsonString(*receipt, "component") != "KorvaneSRV") return std::nullopt;
    InstalledServer server{JsonString(*receipt, "version"), JsonString(*receipt, "sha256")};
    const std::optional<platform::VersionBlock> block = platform::ReadVersionBlock(folder / "KorvaneSRV.exe");
    // A block of major 3, minor 1, release 4 gives "3.1.4". A missing version block gives an empty
    // string, which never equals a non-empty receipt version.
    const std::string fileVersion = block ? std::to_string(block->Major()) + "." + std::to_string(block->Minor()) +
                                                "." + std::to_string(block->Release())
                                          : std::string();
    // A receipt that disagrees with the executable is an error, not an absence. Callers therefore
    // see a throw rather than a fall-through to another source.
    if (server.version.empty() || server.version != fileVersion) {
        throw SetupError("Zapis wydania nie odpowiada zainstalowanemu serwerowi szkoly.");
    }
    return server;
}

// Yields an empty hash when the saved manifest lacks a components object or a KorvaneSRV entry.
std::string SavedSrvHash(const Json& manifest) {
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return {};
    const auto srv = components->find("KorvaneSRV");
    return srv != components->end() && srv->is_object() ? JsonString(*srv, "sha256") : std::string();
}

}  // namespace

std::string GetSetupInstalledVersionSummary(const fs::path& root, const std::vector<std::string>& components,
                                            const Json& manifest,
                                            const std::map<std::string, fs::path>& componentRoots) {
    std::string summary;
    for (const auto& id : components) {
        if (id == "KorvaneDB") continue;
        const auto own = componentRoots.find(id);
        const fs::path folder = own != componentRoots.end() ? own->second : root / id;
        // Lines are joined with CRLF, with no separator before the first line or after the last.
        if (!summary.empty()) summary += "\r\n";
        summary += GetKorvaneProgramName(id) + ": " +
                   GetKorvaneProgramVersionSummary(folder / (id + ".exe"), &manifest, id, kSource);
    }
    return summary;
}

Json GetSetupInstalledManifest(KorvaneEngine& engine, const fs::path& root) {
    const std::optional<InstalledServer> server = ReadInstalledServer(root);
    if (!server) throw SetupError("Nie znaleziono zainstalowanego serwera szkoly w " + root.string() + ".");
    return GetKorvaneReleaseManifest(engine.network, server->version, server->sha256);
}

Json GetSetupContextManifest(KorvaneEngine& engine, const KorvaneSavedAttempt& attempt, const fs::path& cache) {
    if (attempt.manifest.is_object()) {
        return GetKorvaneReleaseManifest(engine.network, JsonString(attempt.manifest, "version"),
                                         SavedSrvHash(attempt.manifest));
    }
    if (!attempt.root.empty()) {
        if (const auto server = ReadInstalledServer(attempt.root)) {
            return GetKorvaneReleaseManifest(engine.network, server->version, server->sha256);
        }
    }
    // Attempts of older installers saved no release: the server package they
    // downloaded names it.
    static const Regex name("^KorvaneSRV-((0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*))-win32\\.zip$");
    std::set<std::pair<std::string, std::string>> found;  // version, hash
    std::error_code ec;
    // The cache is walked only when it is a directory that is not itself a symlink and
    // FirstSymlinkInChain reports nothing.
    if (fs::is_directory(fs::symlink_status(cache, ec)) && !platform::FirstSymlinkInChain(cache)) {
        // A directory error ends the walk quietly; whatever was found so far is kept.
        for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (!name.Matches(file)) continue;
            // Strips the 11-character "KorvaneSRV-" prefix and the 10-character "-win32.zip"
            // suffix: "KorvaneSRV-2.10.3-win32.zip" (27 chars) gives substr(11, 6) = "2.10.3".
            const std::string version = file.substr(11, file.size() - 11 - 10);
            if (!attempt.version.empty() && version != attempt.version) continue;
            if (const auto digest = platform::DigestRegularFile(it->path())) found.insert({version, digest->sha256});
        }
    }
    // The set merges identical copies of one package. No package, or two different version/hash
    // pairs, refuses rather than picking one.
    if (found.size() != 1) {
        throw SetupError("Nie potwierdzono jednego wydania w zapisanej probie instalacji. Nie pobrano innej wersji.");
    }
    return GetKorvaneReleaseManifest(engine.network, found.begin()->first, found.begin()->second);
}

}  // namespace korvane
