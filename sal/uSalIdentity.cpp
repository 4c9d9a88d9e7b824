/*
 * Implements the station identity used by the SAL client. The constructor reads device-id.txt and
 * decides whether it may create a new identity: a per-user one always, a machine one only when
 * provisioning and the id file is absent. It then opens or creates the signature key file named
 * after the id, and for a new identity writes the id file last. Sign signs only an AUTH challenge
 * carrying this id or an INSTALL statement of exactly the shape InstallStatement builds.
 */
#include "sal/uSalIdentity.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Random.h"
#include "platform/SystemInfo.h"

#include <cctype>
#include <cerrno>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;

// Written before the id in a new id file; readers strip it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// An id file over 4096 bytes reads as nullopt and is reported as an invalid identity.
constexpr std::uintmax_t kMaxIdFile = 4096;

std::string KeyFileName(const std::string& id) { return "KORVANE-SAL-" + id + ".key"; }

// The GUID text without braces, upper case, as the system writes a new id.
std::string NewDeviceId() {
    const std::string braced = NewGuid().Braced();
    return braced.substr(1, braced.size() - 2);
}

}  // namespace

fs::path StationFolder() { return platform::GetKnownFolders().programData / "KorvaneSAL" / "station"; }

// Hyphens must sit at offsets 8, 13, 18 and 23 and everything else be hex; a braced GUID has 38
// characters and fails the length check.
bool IsGuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Four lines joined by "\n" with no trailing newline. Sign accepts it only with a server id of 1
// or more and a 64-character lower-case hex digest, so 0, negative ids, or an upper-case digest
// are refused.
std::string InstallStatement(std::string_view deviceId, std::int64_t serverId, std::string_view digest) {
    return "KORVANE-SAL-INSTALL-V1\n" + std::string(deviceId) + "\n" + std::to_string(serverId) + "\n" +
           std::string(digest);
}

TSalIdentity::TSalIdentity(const fs::path& folder, bool machine, bool provision) {
    const platform::KeyStore store = machine ? platform::KeyStore::Machine : platform::KeyStore::User;
    // An unprovisioned machine identity never creates folders: the per-user folder is 0700, a
    // provisioned machine folder 0755.
    if (provision || !machine) platform::CreateDirectoriesNoLinks(folder, machine ? 0755 : 0700);

    const fs::path idFile = folder / kDeviceIdFile;
    const std::optional<std::string> idText = platform::ReadFileLimited(idFile, kMaxIdFile);
    std::error_code ec;
    // symlink_status counts even a dangling symlink as present, so it cannot be replaced by a new
    // id.
    const bool idMissing = !fs::exists(fs::symlink_status(idFile, ec));
    // An id file too large to read is a damaged identity, never a missing one.
    if (!idMissing && !idText) throw SetupError(std::string(kIdentityInvalid));
    // A per-user identity may always create a key; a machine one only when provisioning and no id
    // file exists yet.
    const bool mayCreate = !machine || (provision && idMissing);

    if (idText) {
        FId = std::string(Trim(StripUtf8Bom(*idText)));
    } else if (!machine || provision) {
        FId = NewDeviceId();
    } else {
        throw SetupError(std::string(kIdentityMissing));
    }
    if (!IsGuidText(FId)) throw SetupError(std::string(kIdentityInvalid));

    // The key file is named after the id as read, as the container was.
    const fs::path keyFile = folder / KeyFileName(FId);
    FKey = platform::SignatureKey::Open(keyFile, store);
    if (!FKey) {
        if (!mayCreate) {
            throw SetupError("Brak klucza stanowiska SAL " + keyFile.string() + ": " + platform::SystemErrorText(ENOENT));
        }
        FKey = platform::SignatureKey::Create(keyFile, store);
    }
    FPublicKey = Base64Encode(FKey->PublicKeyInfo());

    // The key exists before the id file does, so an id file always has its key.
    if (idMissing) {
        // The staged ".new" file is cleared of leftovers first. Exclusive creation plus a
        // no-replace rename means a concurrently written id file wins, and this constructor
        // throws.
        const fs::path fresh(idFile.native() + ".new");
        std::error_code ignored;
        fs::remove(fresh, ignored);
        if (!platform::CreateFileExclusive(fresh, std::string(kBom) + FId, 0644) ||
            !platform::RenameNoReplace(fresh, idFile)) {
            fs::remove(fresh, ignored);
            throw SetupError("Nie zapisano pliku " + idFile.string() + ": " + platform::SystemErrorText(EEXIST));
        }
    }
}

std::string TSalIdentity::Sign(std::string_view challenge) const {
    // AUTH challenges are checked by prefix only; whatever follows the id is signed as given.
    const std::string authPrefix = "KORVANE-SAL-AUTH-V1\n" + FId + "\n";
    bool accepted = challenge.starts_with(authPrefix);
    if (!accepted) {
        // The id is a checked GUID: hexadecimal digits and hyphens need no escaping.
        const Regex install("\\AKORVANE-SAL-INSTALL-V1\\n" + FId + "\\n[1-9][0-9]*\\n[a-f0-9]{64}\\z");
        accepted = install.Matches(challenge);
    }
    if (!accepted) throw SetupError(std::string(kChallengeInvalid));
    // The exact bytes that were checked are signed with SHA-256 and returned as Base64.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(challenge.data());
    return Base64Encode(FKey->SignSha256({bytes, challenge.size()}));
}

}  // namespace korvane::sal
