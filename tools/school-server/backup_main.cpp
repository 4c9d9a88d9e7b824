// backup/KorvaneBackup.exe, the reference school server's backup worker: it
// keeps update snapshots in the backup folder KorvaneSRV.ini names.
//
//   KorvaneBackup.exe export-update --srv-ini <ini> --snapshot <folder> --record <record.json>
//   KorvaneBackup.exe retain-updates --srv-ini <ini> [--keep <id>]
//
// A snapshot is taken only when its database copy is the one its record
// describes (format, this school's database, size and SHA-256 of the
// archive); it is copied beside the others as "<id>.part" and renamed once
// the copy has been checked again. Messages go to the error output, exit 1.
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "tools/school-server/SrvConfig.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace korvane;

constexpr const char* kArchive = "KORVANE/KorvaneDB/school-backup.sql.gz";

// The folder the school chose; nothing when it chose none (then there is
// nothing to hand over or keep).
std::optional<fs::path> BackupFolder(const fs::path& ini) {
    const auto text = platform::ReadFileLimited(ini, 1024 * 1024);
    if (!text) throw SetupError("Brak konfiguracji serwera szkoly: " + ini.string());
    const auto data = srv::ParseIni(*text);
    const auto section = data.find("backup");
    if (section == data.end() || !section->second.contains("folder") || section->second.at("folder").empty()) {
        std::cout << "Folder kopii nie jest wybrany w KorvaneSRV.ini; pominieto." << std::endl;
        return std::nullopt;
    }
    const fs::path folder = section->second.at("folder");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw SetupError("Folder kopii jest niedostepny: " + folder.string());
    return folder;
}

std::string SchoolDatabase(const fs::path& ini) {
    const auto data = srv::ParseIni(platform::ReadFileLimited(ini, 1024 * 1024).value_or(""));
    const auto section = data.find("mysql");
    return section != data.end() && section->second.contains("database") ? section->second.at("database") : "";
}

// The archive is the one the record describes.
bool ArchiveMatches(const fs::path& archive, const Json& descriptor) {
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec) || platform::IsSymlink(archive)) return false;
    const auto bytes = descriptor.find("bytes");
    return bytes != descriptor.end() && bytes->is_number_unsigned() &&
           fs::file_size(archive, ec) == bytes->get<std::uintmax_t>() && !ec &&
           Sha256FileHex(archive) == JsonString(descriptor, "sha256");
}

void ExportUpdate(const fs::path& ini, const fs::path& snapshot, const fs::path& recordFile) {
    const std::optional<fs::path> chosen = BackupFolder(ini);
    if (!chosen) return;
    const fs::path folder = *chosen;
    const auto text = platform::ReadFileLimited(recordFile, 1024 * 1024);
    const auto record = text ? TryParseJson(*text) : std::nullopt;
    static const Regex id("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
    if (!record || !record->is_object() || !id.Matches(JsonString(*record, "id")) ||
        !record->contains("database_backup") || !(*record)["database_backup"].is_object()) {
        throw SetupError("Zapis migawki jest nieprawidlowy; nie przyjeto migawki.");
    }
    const Json& descriptor = (*record)["database_backup"];
    const std::string database = SchoolDatabase(ini);
    if (JsonString(descriptor, "format") != "school-sql-gzip-1" || database.empty() ||
        JsonString(descriptor, "database") != database) {
        throw SetupError("Migawka nie jest kopia bazy tej szkoly; nie przyjeto jej.");
    }
    if (!ArchiveMatches(snapshot / kArchive, descriptor)) {
        throw SetupError("Kopia bazy w migawce nie zgadza sie z jej zapisem; nie przyjeto migawki.");
    }
    const std::string name = JsonString(*record, "id");
    const fs::path part = folder / (name + ".part"), target = folder / name;
    std::error_code ec;
    fs::remove_all(part, ec);  // an earlier interrupted copy
    fs::copy(snapshot, part, fs::copy_options::recursive, ec);
    if (ec) throw SetupError("Nie skopiowano migawki do folderu kopii: " + ec.message());
    if (!ArchiveMatches(part / kArchive, descriptor)) {
        fs::remove_all(part, ec);
        throw SetupError("Kopia migawki w folderze kopii jest uszkodzona; nie przyjeto jej.");
    }
    platform::WriteFileAtomic(part / "record.json", WriteJson(*record));
    fs::remove_all(target, ec);  // the same return point handed over again
    fs::rename(part, target, ec);
    if (ec) throw SetupError("Nie zapisano migawki w folderze kopii: " + ec.message());
    std::cout << "Migawka " << name << " zapisana w folderze kopii." << std::endl;
}

void RetainUpdates(const fs::path& ini, const std::string& keep) {
    const std::optional<fs::path> chosen = BackupFolder(ini);
    if (!chosen) return;
    const fs::path folder = *chosen;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // Only snapshots this worker made: a folder with its record.
        if (!entry.is_directory() || entry.is_symlink() || entry.path().filename() == keep) continue;
        if (!fs::is_regular_file(entry.path() / "record.json", ec) && entry.path().extension() != ".part") continue;
        fs::remove_all(entry.path(), ec);
        if (ec) throw SetupError("Nie usunieto starej migawki " + entry.path().filename().string() + ".");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw SetupError("Uzycie: KorvaneBackup.exe export-update|retain-updates --srv-ini <plik> ...");
        const std::string action = argv[1];
        std::map<std::string, std::string> options;
        for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
        if ((argc - 2) % 2 != 0 || !options.contains("--srv-ini")) throw SetupError("Nieprawidlowe argumenty pracownika kopii.");
        if (action == "export-update" && options.contains("--snapshot") && options.contains("--record")) {
            ExportUpdate(options["--srv-ini"], options["--snapshot"], options["--record"]);
        } else if (action == "retain-updates") {
            RetainUpdates(options["--srv-ini"], options["--keep"]);
        } else {
            throw SetupError("Nieprawidlowe argumenty pracownika kopii.");
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
