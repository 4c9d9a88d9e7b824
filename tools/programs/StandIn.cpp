// A stand-in desktop program (KorvaneADM.exe, KorvaneTCR.exe, ...): it runs,
// keeps the files it is told to hold open, and obeys a request to close
// (SIGTERM) unless it was started to ignore it, so the installer's checks for
// running programs and locked files meet a real process.
//
//   --hold FILE         keep FILE open while running (repeatable)
//   --ignore-close      ignore SIGTERM and SIGINT
//   --exit-after MS     end by itself after MS milliseconds
//   --exit-code N       exit code when ending normally (default 0)
//   --record FILE       append one JSON line per start and end
//   -provision-station  (SAL) write the machine identity "device-id.txt" in
//                       the station folder when it has none, then end
//   -service            (SAL) run as the watchdog service: until stopped
//   --ask-update SETUP  ask SETUP for its own update (--update-program) and
//                       exit when signalled; --school-id N and --view V are
//                       passed on
//   --ignore-update     stay running after the update signal
//   --late-exit MS      exit only MS milliseconds after the update signal
//   --sal-pipe          (SAL desktop) serve the update pipe and close when
//                       asked; --alarm or --alarm-file FILE (while it exists)
//                       refuse to close: an alarm sounds
//   --stay-after-close  agree to close but keep running (a faulty copy)
// Other arguments (the programs' own switches) are accepted and recorded.
#include "common/Json.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/SignatureKey.h"
#include "tools/programs/StandInSalPipe.h"
#include "tools/programs/StandInUpdate.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gClose{false};
void OnClose(int) { gClose = true; }

void Record(const std::string& file, const korvane::Json& line) {
    if (!file.empty()) korvane::platform::AppendFile(file, korvane::WriteJson(line) + "\n");
}

// The station's identity is made once and kept: a second provisioning keeps
// the room the server assigned to it. As the SAL program makes it: the RSA
// key in the machine store first, named after the device id, then the id
// file (a GUID without braces after a byte-order mark), moved into place.
int ProvisionStation() {
    namespace fs = std::filesystem;
    const fs::path station = korvane::platform::GetKnownFolders().programData / "KorvaneSAL" / "station";
    const fs::path idFile = station / "device-id.txt";
    try {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(idFile, ec))) return 0;
        const std::string braced = korvane::NewGuid().Braced();
        const std::string id = braced.substr(1, braced.size() - 2);
        korvane::platform::SignatureKey::Create(station / ("KORVANE-SAL-" + id + ".key"),
                                                korvane::platform::KeyStore::Machine);
        const fs::path fresh = station / "device-id.txt.new";
        fs::remove(fresh, ec);
        if (!korvane::platform::CreateFileExclusive(fresh, "\xEF\xBB\xBF" + id, 0644) ||
            !korvane::platform::RenameNoReplace(fresh, idFile)) {
            throw std::runtime_error("device-id.txt not written");
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<std::ifstream>> held;
    bool ignoreClose = false;
    long exitAfter = -1;
    int exitCode = 0;
    std::string record;
    bool provision = false;
    std::string askUpdate, schoolId, view;
    bool ignoreUpdate = false;
    long lateExit = 0;
    bool salPipe = false, alarm = false, stayAfterClose = false;
    std::string alarmFile;
    korvane::Json args = korvane::Json::array();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        args.push_back(arg);
        const bool hasValue = i + 1 < argc;
        if (arg == "--hold" && hasValue) {
            held.push_back(std::make_unique<std::ifstream>(argv[++i], std::ios::binary));
            args.push_back(argv[i]);
        } else if (arg == "--ignore-close") {
            ignoreClose = true;
        } else if (arg == "--exit-after" && hasValue) {
            exitAfter = std::stol(argv[++i]);
            args.push_back(argv[i]);
        } else if (arg == "--exit-code" && hasValue) {
            exitCode = std::stoi(argv[++i]);
            args.push_back(argv[i]);
        } else if (arg == "--record" && hasValue) {
            record = argv[++i];
            args.push_back(argv[i]);
        } else if (arg == "--ask-update" && hasValue) {
            askUpdate = argv[++i];
            args.push_back(argv[i]);
        } else if (arg == "--school-id" && hasValue) {
            schoolId = argv[++i];
            args.push_back(argv[i]);
        } else if (arg == "--view" && hasValue) {
            view = argv[++i];
            args.push_back(argv[i]);
        } else if (arg == "--ignore-update") {
            ignoreUpdate = true;
        } else if (arg == "--late-exit" && hasValue) {
            lateExit = std::stol(argv[++i]);
            args.push_back(argv[i]);
        } else if (arg == "--sal-pipe") {
            salPipe = true;
        } else if (arg == "--alarm") {
            alarm = true;
        } else if (arg == "--stay-after-close") {
            stayAfterClose = true;
        } else if (arg == "--alarm-file" && hasValue) {
            alarmFile = argv[++i];
            args.push_back(argv[i]);
        } else if (arg == "-provision-station") {
            provision = true;
        }
    }
    const auto program = korvane::platform::SelfExecutable().filename().string();
    std::signal(SIGTERM, ignoreClose ? SIG_IGN : OnClose);
    std::signal(SIGINT, ignoreClose ? SIG_IGN : OnClose);
    Record(record, {{"event", "start"}, {"program", program}, {"args", args}});
    std::cout << program << " uruchomiony" << std::endl;
    if (provision) {
        const int code = ProvisionStation();
        Record(record, {{"event", "ended"}, {"program", program}});
        return code;
    }

    std::unique_ptr<korvane::standin::UpdateRequest> update;
    if (!askUpdate.empty()) {
        try {
            update = std::make_unique<korvane::standin::UpdateRequest>(askUpdate, schoolId, view);
        } catch (const std::exception& error) {
            std::cerr << error.what() << std::endl;
            return 1;
        }
    }
    std::unique_ptr<korvane::standin::SalUpdatePipe> pipe;
    if (salPipe) pipe = std::make_unique<korvane::standin::SalUpdatePipe>(alarm, alarmFile);
    bool pipeClosed = false;
    const auto started = std::chrono::steady_clock::now();
    while (!gClose) {
        if (pipe && pipe->ServeCloseRequest()) {
            Record(record, {{"event", "pipe-close"}, {"program", program}});
            if (!stayAfterClose) {
                pipeClosed = true;
                break;
            }
        }
        if (exitAfter >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exitAfter)) break;
        if (update && update->Signalled()) {
            Record(record, {{"event", ignoreUpdate ? "update-ignored" : "update-exit"}, {"program", program}});
            if (!ignoreUpdate) {
                std::this_thread::sleep_for(std::chrono::milliseconds(lateExit));
                return exitCode;
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(update || pipe ? 0 : 50));
    }
    Record(record, {{"event", gClose || pipeClosed ? "closed" : "ended"}, {"program", program}});
    return exitCode;
}
