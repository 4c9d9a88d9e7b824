/*
 * Decides whether the running installer should be replaced by the one the channel manifest
 * publishes, and downloads and checks that successor only when it is newer. GetKorvaneSetupUpdate
 * reads the running executable's version block and compares version, then build, with the
 * manifest's entry. It returns an update with no path when the published installer is older or the
 * same. For a newer one, PrepareNewer checks the file name and saves the artifact. It then checks
 * the artifact's hash, confirms that its own version block matches the manifest, and checks VPS
 * compatibility. Any SetupError from that step is tagged setup_update_available.
 */
#include "modules/Downloads/KorvaneSetupUpdate.h"

#include "common/Errors.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "platform/Resources.h"

namespace korvane {

namespace {

struct InstallerVersion {
    KorvaneVersion version;
    std::int64_t build = 0;
};

std::optional<InstallerVersion> VersionOf(const std::filesystem::path& file) {
    std::optional<platform::VersionBlock> block = platform::ReadVersionBlock(file);
    if (!block) return std::nullopt;
    return InstallerVersion{KorvaneVersion::Of(block->Major(), block->Minor(), block->Release()), block->Build()};
}

std::int64_t BuildOf(const Json& entry) {
    auto build = entry.find("build");
    // A missing or non-integer build reads as 0.
    return build != entry.end() && build->is_number_integer() ? build->get<std::int64_t>() : 0;
}

KorvaneSetupUpdate PrepareNewer(KorvaneEngine& engine, const Json& manifest, const KorvaneVersion& published,
                                std::int64_t newBuild, std::string_view origin, std::string summary) {
    const Json& entry = manifest.at("components").at(std::string(kKorvaneSETUP));
    const std::string platformName = JsonString(entry, "platform");
    const std::string file = JsonString(entry, "file");
    // Without a slash, npos + 1 wraps to 0 and the whole string is the name.
    const std::string name = file.substr(file.find_last_of('/') + 1);
    // Only win32 or win64 are accepted, and the name must be exactly KorvaneSETUP-<published
    // text>-<platform>.exe.
    if ((platformName != "win32" && platformName != "win64") ||
        name != "KorvaneSETUP-" + published.Text() + "-" + platformName + ".exe") {
        throw SetupError("Nieprawidlowy plik nastepcy SETUP.");
    }
    const std::filesystem::path cache = engine.folders.localAppData / "KorvaneSETUP" / "self-update";
    const std::filesystem::path path = SaveKorvaneArtifact(engine.network, manifest, kKorvaneSETUP, cache, origin);
    // Checked against the manifest entry before the file's own version block is trusted.
    if (!TestKorvaneArtifact(path, entry)) throw SetupError("Niezgodny SHA-256 instalatora.");
    std::optional<InstallerVersion> downloaded = VersionOf(path);
    // The downloaded file's own version block must agree with the manifest, both in version and in
    // build.
    if (!downloaded || downloaded->version != published) {
        throw SetupError("Wersja pobranego SETUP jest niezgodna z manifestem.");
    }
    if (downloaded->build != newBuild) throw SetupError("Build pobranego SETUP jest niezgodny z manifestem.");
    AssertKorvaneVpsCompatibility(engine.network, manifest, kKorvaneSETUP, origin);
    // The path is filled only here, and this is the only result that carries a file to install.
    return {path, published.Text(), JsonString(entry, "sha256"), std::move(summary)};
}

}  // namespace

KorvaneSetupUpdate GetKorvaneSetupUpdate(KorvaneEngine& engine, std::string_view channel, std::string_view origin) {
    std::optional<InstallerVersion> installed = VersionOf(engine.paths.installer);
    if (!installed) throw SetupError("Nie odczytano wersji uruchomionego instalatora SETUP.");

    const Json manifest = GetKorvaneManifest(engine.network, channel, origin);
    const KorvaneVersion published = KorvaneManifestVersion(manifest);
    const std::int64_t newBuild = BuildOf(manifest.at("components").at(std::string(kKorvaneSETUP)));

    std::string summary = "SETUP: zainstalowano " + installed->version.Text() + " build " +
                          std::to_string(installed->build) + "; VPS (" + std::string(channel) + "): " +
                          published.Text() + " build " + std::to_string(newBuild) + ".";
    // Example: installed 3.1.0 build 12 and published 3.1.0 build 10 keeps the running installer.
    if (published < installed->version || (published == installed->version && newBuild < installed->build)) {
        return {{}, published.Text(), {}, summary + " Na VPS jest starsze wydanie; zachowano nowszy instalator."};
    }
    if (published == installed->version && newBuild == installed->build) {
        return {{}, published.Text(), {}, summary + " Instalator jest aktualny."};
    }
    try {
        return PrepareNewer(engine, manifest, published, newBuild, origin, std::move(summary));
    } catch (SetupError& error) {
        // The tag tells the caller that a newer installer exists even though preparing it failed.
        error.With("setup_update_available", true);
        throw;
    }
}

}  // namespace korvane
