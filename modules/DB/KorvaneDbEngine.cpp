// The engine behind the payload's mariadbd.exe: Debian's server program. Its
// package version and its bytes are what an installation records, so that
// an upgrade of the package is noticed instead of taken for the engine the
// data were made with.
#include "modules/DB/KorvaneDB.h"

#include "common/Errors.h"
#include "platform/PackageFiles.h"

namespace korvane {

KorvaneDbEngine GetKorvaneDbEngine(const KorvaneDbEngineSource& source) {
    const auto version = platform::InstalledPackageVersion(source.package, source.packageDatabase);
    const auto sha256 = platform::UnchangedPackageFileSha256(source.server, source.package, source.packageDatabase);
    if (!version || !sha256) {
        throw SetupError("Serwer MariaDB " + source.server.string() + " nie jest niezmienionym plikiem pakietu " +
                         source.package + "; zainstaluj pakiet ponownie.");
    }
    return {*version, *sha256};
}

namespace db {

void AssertDbEngineUnchanged(const Json& receipt, const KorvaneDbEngine& installed) {
    if (JsonString(receipt, "engine_version") != installed.version ||
        JsonString(receipt, "engine_sha256") != installed.sha256) {
        throw SetupError(kDbEngineChanged);
    }
}

}  // namespace db

}  // namespace korvane
