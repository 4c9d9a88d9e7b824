/*
 * Fills a stick folder for installing SAL. It checks that the version's release.json has a
 * KorvaneSAL component, then copies the manifest bytes, the SAL package and an optional installer.
 * Last it writes an INI profile that pins the manifest hash and names the school server.
 */
#include "tools/release/SalStick.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "platform/Files.h"

namespace korvane::release {

namespace fs = std::filesystem;

void PrepareSalStick(const fs::path& downloads, const SalStickSpec& spec, const fs::path& installer,
                     const fs::path& stick) {
    const fs::path manifestFile = downloads / "releases" / spec.version / "release.json";
    const std::optional<std::string> manifestText = platform::ReadFileLimited(manifestFile, 65'536);
    const std::optional<Json> manifest = manifestText ? TryParseJson(*manifestText) : std::nullopt;
    if (!manifest || !manifest->is_object()) throw SetupError("Brak wydania " + spec.version + " w " + downloads.string());
    const Json sal = manifest->value("components", Json::object()).value("KorvaneSAL", Json());
    if (!sal.is_object()) throw SetupError("Wydanie " + spec.version + " nie zawiera KorvaneSAL.");
    // Each value goes onto its own INI line, so a CR or LF would start a new line with keys of its
    // own.
    for (const char* value : {spec.serverId.c_str(), spec.url.c_str(), spec.fingerprint.c_str(), spec.schoolName.c_str(),
                              spec.publicKey.c_str()}) {
        if (std::string_view(value).find_first_of("\r\n") != std::string_view::npos) {
            throw SetupError("Wartość profilu SAL nie może zawierać końca wiersza.");
        }
    }

    platform::CreateDirectoriesNoLinks(stick);
    // The manifest text is written unchanged, so its hash matches manifest_sha256 in the profile.
    platform::WriteFileAtomic(stick / "release.json", *manifestText);
    // Old copies go first, so a run without an installer leaves no KorvaneSETUP.exe from an
    // earlier run.
    for (const char* name : {"KorvaneSAL.zip", "KorvaneSETUP.exe"}) fs::remove(stick / name);
    // The package path is the SAL entry's file field, relative to the download area.
    platform::CopyFileHashed(downloads / JsonString(sal, "file"), stick / "KorvaneSAL.zip");
    if (!installer.empty()) platform::CopyFileHashed(installer, stick / "KorvaneSETUP.exe");
    platform::WriteFileAtomic(stick / "KorvaneSAL-install.ini",
                              "[sal_install]\nschema=117\nrelease=" + spec.version +
                                  "\nmanifest_sha256=" + Sha256Hex(*manifestText) + "\nschool_name=" + spec.schoolName +
                                  "\n[srv]\nserver_id=" + spec.serverId + "\nurl=" + spec.url +
                                  "\ntls_cert_sha256=" + spec.fingerprint +
                                  (spec.publicKey.empty() ? "" : "\ntls_public_key=" + spec.publicKey) + "\n");
    platform::SyncFileSystem(stick);
}

}  // namespace korvane::release
