// The database payload's manifest, checked against a payload folder of this
// fixture before any of its tools runs as root.
//
// Oracle: only SetupError refuses, and the payload is accepted exactly when
// the manifest names the expected versions and lists every file of the
// folder, and nothing else, each with its own lower-case SHA-256.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "modules/DB/KorvaneDB.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using korvane::Json;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_db_payload_manifest: %s\n", what);
        std::abort();
    }
}

const fs::path& Root() {
    static const fs::path root =
        fs::temp_directory_path() / ("korvane-fuzz-payload-" + std::to_string(korvane::platform::CurrentProcessId()));
    return root;
}

void RemoveRoot() {
    std::error_code ec;
    fs::remove_all(Root(), ec);
}

// path -> SHA-256 of the payload's files. A file beside the payload is
// there to be named by a manifest that tries to leave it.
std::map<std::string, std::string>& Files() {
    static std::map<std::string, std::string> files;
    return files;
}

void PrepareRoot() {
    RemoveRoot();
    const std::map<std::string, std::string> contents = {
        {"engine/bin/mariadbd.exe", "server"},
        {"engine/bin/mariadb-install-db.exe", "install"},
        {"engine/bin/mariadb.exe", "client"},
        {"engine/share/errmsg.sys", "messages"},
        {"KorvaneSRV/libmariadb.dll", "connector"},
        {"SCHOOL.sql", "CREATE TABLE uczniowie (id INT);"},
    };
    for (const auto& [path, content] : contents) {
        korvane::platform::CreateDirectoriesNoLinks((Root() / "payload" / path).parent_path());
        korvane::platform::WriteFileAtomic(Root() / "payload" / path, content);
        Files()[path] = korvane::Sha256Hex(content);
    }
    korvane::platform::WriteFileAtomic(Root() / "outside.sql", "DROP DATABASE szkola;");
    std::atexit(RemoveRoot);
}

// What the manifest must be to be accepted, said once more independently.
bool Acceptable(const std::optional<Json>& manifest) {
    if (!manifest || !manifest->is_object()) return false;
    if (korvane::JsonString(*manifest, "engine_version") != korvane::kKorvaneDbEngineVersion ||
        korvane::JsonString(*manifest, "client_version") != "3.4.9") {
        return false;
    }
    const auto files = manifest->find("files");
    if (files == manifest->end() || !files->is_array()) return false;
    std::set<std::string> listed;
    for (const Json& entry : *files) {
        if (!entry.is_object()) return false;
        const std::string path = korvane::JsonString(entry, "path");
        const auto known = Files().find(path);
        if (known == Files().end() || korvane::JsonString(entry, "sha256") != known->second) return false;
        listed.insert(path);
    }
    return listed.size() == Files().size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path manifest = Root() / "manifest.json";
    korvane::platform::WriteFileAtomic(manifest, text);
    bool accepted = true;
    try {
        korvane::AssertOwnedPayload(Root() / "payload", manifest);
    } catch (const korvane::SetupError&) {
        accepted = false;
    }
    Require(accepted == Acceptable(korvane::TryParseJson(text)),
            accepted ? "a payload accepted against its manifest" : "a true manifest refused");
    return 0;
}
