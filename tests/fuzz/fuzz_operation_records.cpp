// The records of a school's long operations as they are read back from the
// state folder: the upgrade journal, the restore journal, the return point
// (checked file by file against a snapshot that holds a link) and the
// completed record that lets the clean-up delete an update folder. The
// machine key is a fixed one of this fixture, so the seeds hold plain JSON.
//
// Input: one mode byte, then the record's plain text, protected here and
// written where the reader looks. 'U' upgrade.dpapi, 'R' restore.dpapi,
// 'P' return-point.dpapi, 'C' updates/{id}/completed.dpapi. A "root" of
// "@ROOT@" becomes this run's installation root (its name holds the pid).
//
// Oracle: every reader either returns a record of this installation, root
// and owner with the shape its caller relies on, or refuses with SetupError
// (never another exception). A return point is accepted only when every
// file it names lies inside its snapshot, reached without a link, with the
// named hash. The clean-up deletes an update folder only for a completed
// record of that very operation of this installation and root.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/Restore/KorvaneSchoolRestore.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using korvane::Json;
using korvane::JsonString;

constexpr const char* kInstallation = "inst-1";
constexpr const char* kPointId = "0123456789abcdef0123456789abcdef";
// The folder of a finished operation, without links: the clean-up may delete it.
constexpr const char* kFinishedId = "fedcba9876543210fedcba9876543210";
constexpr const char* kServerBytes = "server";

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_operation_records: %s\n", what);
        std::abort();
    }
}

const fs::path& Base() {
    static const fs::path base =
        fs::temp_directory_path() / ("korvane-fuzz-operations-" + std::to_string(korvane::platform::CurrentProcessId()));
    return base;
}
fs::path State() { return Base() / "state"; }
fs::path Root() { return Base() / "KORVANE"; }
fs::path Snapshot() { return State() / "updates" / kPointId / "backup"; }

void RemoveBase() {
    std::error_code ec;
    fs::remove_all(Base(), ec);
}

// The sandbox with the fixture's machine key and a return point's snapshot:
// one server file, the school record's copy, and a link out of the snapshot.
void PrepareBase() {
    RemoveBase();
    const fs::path keys = Base() / "ProgramData" / "KorvaneSETUP" / "dpapi";
    korvane::platform::CreateDirectoriesNoLinks(keys, 0700);
    std::array<char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
    Require(korvane::platform::CreateFileExclusive(keys / "machine.key", std::string_view(key.data(), key.size()), 0600),
            "the fixture key was not written");
    korvane::platform::CreateDirectoriesNoLinks(Snapshot() / "KORVANE" / "KorvaneSRV", 0700);
    korvane::platform::CreateDirectoriesNoLinks(Snapshot() / "bootstrap", 0700);
    korvane::platform::CreateDirectoriesNoLinks(Root(), 0700);
    Require(korvane::platform::CreateFileExclusive(Snapshot() / "KORVANE/KorvaneSRV/KorvaneSRV.exe", kServerBytes, 0600),
            "the snapshot file was not written");
    Require(korvane::platform::CreateFileExclusive(Snapshot() / "bootstrap/school.dpapi", "record", 0600),
            "the snapshot record was not written");
    fs::create_symlink(Snapshot() / "KORVANE/KorvaneSRV/KorvaneSRV.exe", Snapshot() / "KORVANE/outside");
    fs::create_directory_symlink(Snapshot() / "KORVANE/KorvaneSRV", Snapshot() / "KORVANE/linked");
    korvane::platform::SetEnvironmentValue("KORVANE_SYSTEM_ROOT", Base().string());
}

bool SameRoot(const Json& record) { return fs::path(JsonString(record, "root")).lexically_normal() == Root(); }

bool OwnRecord(const Json& record) {
    return record.is_object() && JsonString(record, "owner") == "KorvaneSETUP" && SameRoot(record) &&
           korvane::IsSetupOperationId(JsonString(record, "id")) &&
           JsonString(record, "installation_id") == kInstallation;
}

bool ProgramList(const Json& record) {
    const auto components = record.find("components");
    if (components == record.end() || !components->is_array()) return false;
    for (const Json& id : *components) {
        if (!id.is_string() || !korvane::IsKorvaneWindowsProgram(id.get<std::string>())) return false;
    }
    return true;
}

// An inventory entry the snapshot really holds: inside, no link on the way,
// a regular file with the named hash.
bool Holds(const fs::path& top, const Json& entry) {
    const std::string path = JsonString(entry, "path");
    if (path.empty() || path.find("..") != std::string::npos || path.front() == '/') return false;
    fs::path walked = top;
    std::error_code ec;
    for (const auto& part : fs::path(path)) {
        walked /= part;
        if (fs::is_symlink(fs::symlink_status(walked, ec))) return false;
    }
    return fs::is_regular_file(fs::symlink_status(walked, ec)) &&
           korvane::Sha256FileHex(walked) == JsonString(entry, "sha256");
}

bool Inventory(const Json& point, const char* member, const fs::path& top) {
    const auto list = point.find(member);
    if (list == point.end() || !list->is_array() || list->empty()) return false;
    for (const Json& entry : *list) {
        if (!entry.is_object() || !Holds(top, entry)) return false;
    }
    return true;
}

// The reader's answer, or nothing when it refused the only allowed way.
template <typename Read>
std::optional<Json> Answer(Read read) {
    try {
        return read();
    } catch (const korvane::SetupError&) {
        return std::nullopt;
    }
}

void Upgrade() {
    const std::optional<Json> journal =
        Answer([] { return korvane::ReadSetupUpgrade(State(), Root(), kInstallation); });
    if (!journal) return;
    Require(OwnRecord(*journal), "an upgrade journal of another owner, root or installation was accepted");
    Require(ProgramList(*journal), "an upgrade journal with an unknown program was accepted");
    Require(journal->at("target").is_object() && journal->at("source").is_object(),
            "an upgrade journal without its releases was accepted");
    static const std::array<std::string_view, 6> phases{"prepare", "backup", "database", "refresh-programs",
                                                        "programs", "verified"};
    const std::string phase = JsonString(*journal, "phase");
    Require(std::find(phases.begin(), phases.end(), phase) != phases.end(), "an upgrade journal in an unknown phase");

    // Only an untouched upgrade may be given up for the server it replaces.
    const Json server{{"owner", "KorvaneSETUP"},
                      {"component", "KorvaneSRV"},
                      {"sha256", korvane::KorvaneSrvSha256(journal->at("source"))}};
    if (korvane::TestSetupUpgradeAbandonable(*journal, server)) {
        Require(phase == "prepare" || (phase == "backup" && JsonString(*journal, "schema_upgrade") == "not-started"),
                "an upgrade past its schema change may be abandoned");
        Require(!JsonString(server, "sha256").empty(), "an upgrade without its source server may be abandoned");
    }
}

void Restore() {
    const std::optional<Json> journal =
        Answer([] { return korvane::ReadSetupRestore(State(), Root(), kInstallation); });
    if (!journal) return;
    Require(OwnRecord(*journal), "a restore journal of another owner, root or installation was accepted");
    Require(ProgramList(*journal), "a restore journal with an unknown program was accepted");
    Require(korvane::IsSetupOperationId(JsonString(*journal, "point_id")), "a restore journal without its point");
}

void Point() {
    const std::optional<Json> point =
        Answer([] { return korvane::ReadSetupReturnPoint(State(), Root(), kInstallation, true); });
    if (!point) return;
    Require(OwnRecord(*point) && JsonString(*point, "kind") == "known-good",
            "a return point of another owner, kind, root or installation was accepted");
    const fs::path snapshot = State() / "updates" / JsonString(*point, "id") / "backup";
    Require(Inventory(*point, "backup_files", snapshot / "KORVANE") &&
                Inventory(*point, "state_files", snapshot / "bootstrap"),
            "a return point naming a file its snapshot does not hold was accepted");
}

void Completed(const Json& record) {
    const fs::path folder = State() / "updates" / kFinishedId;
    const fs::path marker = folder / "cache" / "kept";
    korvane::platform::CreateDirectoriesNoLinks(marker.parent_path(), 0700);
    korvane::platform::WriteFileAtomic(marker, "x", ".new");
    // A record naming the point's folder lies there: a folder with links.
    const fs::path place = JsonString(record, "id") == kPointId ? Snapshot().parent_path() : folder;
    korvane::ProtectSetupRecord(place / "completed.dpapi", record);
    try {
        korvane::ClearSetupCompletedUpdates(State(), Root(), kInstallation, true);
    } catch (const korvane::SetupError&) {
    }
    // The point's snapshot beside it holds links: never deleted, whatever
    // the record says.
    Require(fs::is_symlink(fs::symlink_status(Snapshot() / "KORVANE/outside")),
            "an update folder holding a link was deleted");
    std::error_code ec;
    if (!fs::exists(marker, ec)) {
        Require(record.is_object() && JsonString(record, "owner") == "KorvaneSETUP" &&
                    JsonString(record, "id") == kFinishedId && SameRoot(record) &&
                    JsonString(record, "phase") == "complete" && JsonString(record, "installation_id") == kInstallation,
                "an update folder was deleted without its own completed record");
    }
    fs::remove(place / "completed.dpapi", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareBase();
    std::atexit(RemoveBase);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<Json> plain = korvane::TryParseJson(rest);
    if (!plain || !plain->is_object()) return 0;
    if (JsonString(*plain, "root") == "@ROOT@") (*plain)["root"] = Root().string();
    std::error_code ec;
    for (const char* name : {"upgrade.dpapi", "restore.dpapi", "return-point.dpapi"}) fs::remove(State() / name, ec);
    switch (data[0]) {
        case 'U':
            korvane::ProtectSetupRecord(State() / "upgrade.dpapi", *plain);
            Upgrade();
            break;
        case 'R':
            korvane::ProtectSetupRecord(State() / "restore.dpapi", *plain);
            Restore();
            break;
        case 'P':
            korvane::ProtectSetupRecord(State() / "return-point.dpapi", *plain);
            Point();
            break;
        case 'C':
            Completed(*plain);
            break;
        default: break;
    }
    return 0;
}
