#include "modules/BackupFolder/KorvaneBackupFolder.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Process.h"

#include <vector>

namespace korvane {

void InvokeKorvaneBackupFolder(const std::filesystem::path& worker, const std::filesystem::path& srvIni,
                               const std::string& action, const std::filesystem::path& snapshot,
                               const std::filesystem::path& record, const std::string& keep,
                               std::chrono::milliseconds timeout) {
    std::error_code ec;
    if (!std::filesystem::exists(worker, ec)) return;
    std::vector<std::string> args{action, "--srv-ini", srvIni.string()};
    if (action == "export-update") args.insert(args.end(), {"--snapshot", snapshot.string(), "--record", record.string()});
    if (action == "retain-updates" && !keep.empty()) args.insert(args.end(), {"--keep", keep});
    for (auto& arg : args) {
        if (arg.find_first_of("\"\r\n") != std::string::npos) throw SetupError("Nieprawidlowa sciezka migawki kopii.");
        // A trailing backslash would escape the closing quote of a Windows command line.
        while (!arg.empty() && arg.back() == '\\') arg.pop_back();
    }
    // Its output goes nowhere that ends with this process: a worker left
    // running after the time limit writes on instead of dying of a broken
    // pipe. One wait covers the whole limit.
    platform::ProcessStart start;
    start.program = worker;
    start.args = args;
    start.directory = worker.parent_path();
    start.captureStderr = true;
    platform::Process process = platform::Process::Start(start);
    const std::optional<int> code = process.Wait(timeout);
    if (!code) {
        // Left running: it may still be writing the copy.
        throw SetupError(
            "Nie zakonczono sprawdzania migawki w folderze kopii. Zachowano stan aktualizacji; wznow ja po "
            "zakonczeniu kopii.");
    }
    if (*code != 0) {
        const std::string message(Trim(process.CapturedStderr(1024 * 1024)));
        if (message.empty() || Utf16Length(message) > 1000) {
            throw SetupError("Nie przekazano sprawdzonej migawki do wybranego folderu. Zachowano stan aktualizacji.");
        }
        throw SetupError(message);
    }
}

}  // namespace korvane
