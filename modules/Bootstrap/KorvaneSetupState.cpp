/*
 * Places the installation root and the state folder under the machine's known folders. It creates
 * the state folder privately and refuses links. State records are JSON encrypted with DPAPI at
 * machine scope, written atomically and read back under a size limit. The file also produces
 * random hex strings and the release summary that resume requests sign.
 */
#include "modules/Bootstrap/KorvaneSetupState.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Random.h"

#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A record holds keys and school data: a few hundred kilobytes at most.
constexpr std::uintmax_t kMaxRecordBytes = 4ull << 20;

}  // namespace

KorvaneSetupLocations GetSetupLocations() {
    const platform::KnownFolders folders = platform::GetKnownFolders();
    return {folders.programFiles / "KORVANE", folders.programData / "KorvaneSETUP" / "bootstrap"};
}

void InitializeSetupPrivate(const fs::path& path) {
    // Refuses both a link at the path itself and any link earlier in its chain, before anything is
    // created.
    if (platform::IsSymlink(path) || platform::FirstSymlinkInChain(path)) {
        throw SetupError("Niedozwolone dowiazanie instalacji.");
    }
    platform::CreatePrivateFolder(path);
}

void ProtectSetupRecord(const fs::path& path, const Json& value) {
    // Machine scope with no extra entropy means the blob opens on this machine under any account.
    const Bytes blob = platform::DpapiProtect(SecretText(WriteJson(value)), {}, platform::DpapiScope::LocalMachine);
    platform::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), ".new");
}

std::optional<Json> ReadSetupRecord(const fs::path& path) {
    std::optional<std::string> raw = platform::ReadFileLimited(path, kMaxRecordBytes);
    if (!raw) {
        // symlink_status treats a dangling link as present. Only a truly absent path yields
        // nothing; anything else that cannot be read throws.
        if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
        throw SetupError("Nieprawidlowy zapis stanu instalacji: " + path.filename().string() + ".");
    }
    const SecretText plain = platform::DpapiUnprotect(Bytes(raw->begin(), raw->end()));
    std::optional<Json> value = TryParseJson(plain.View());
    // Every record is an object; anything else is damage, not a record.
    if (!value || !value->is_object()) {
        // A parsed non-object is wiped before the throw because it came from decrypted state.
        if (value) CleanseJson(*value);
        throw SetupError("Nieprawidlowy zapis stanu instalacji: " + path.filename().string() + ".");
    }
    return value;
}

std::string GetSetupRandom(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    platform::RandomBytes(random);
    std::string text = HexLower(random);
    // The random bytes are wiped and only the hex text remains. The default of 32 bytes gives 64
    // characters.
    Cleanse(random.data(), random.size());
    return text;
}

Json GetSetupReleaseSummary(const Json& manifest) {
    Json summary = Json::object();
    summary["version"] = JsonString(manifest, "version");
    summary["channel"] = JsonString(manifest, "channel");
    std::string srv;
    if (auto components = manifest.find("components"); components != manifest.end() && components->is_object()) {
        if (auto entry = components->find("KorvaneSRV"); entry != components->end() && entry->is_object()) {
            // srv_sha256 stays empty when components, or its KorvaneSRV entry, is missing or is
            // not an object.
            srv = JsonString(*entry, "sha256");
        }
    }
    summary["srv_sha256"] = srv;
    // The value is true whenever the key exists, even if it holds false or null.
    summary["school_office"] = manifest.contains("school_office");
    // Any profile other than "teaching", a missing one included, becomes "full".
    summary["profile"] = JsonString(manifest, "profile") == "teaching" ? "teaching" : "full";
    return summary;
}

}  // namespace korvane
