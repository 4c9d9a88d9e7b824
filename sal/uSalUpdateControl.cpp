#include "sal/uSalUpdateControl.h"

#include "common/Utf.h"
#include "modules/AutoUpdate/KorvaneSalGate.h"
#include "platform/KnownFolders.h"
#include "platform/LocalSocket.h"
#include "platform/MaintenanceGate.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"

#include <iostream>
#include <map>
#include <thread>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTransferWait = 2000ms;
constexpr int kCloseAttempts = 10;

// A copy held by its pidfd from the probe on, so a pid reused before the
// close phase is never taken for it.
struct THeldCopy {
    int pid = 0;
    platform::Process process;
};

bool SameImage(const std::optional<fs::path>& image, const fs::path& executable) {
    return image && EqualsIgnoreAsciiCase(image->string(), executable.string());
}

}  // namespace

bool SalMaintenanceGateExists() {
    return platform::MaintenanceGate::Exists(KorvaneSalGateFolder(platform::GetKnownFolders()), kKorvaneSalGateName);
}

std::string SalUpdatePipeName(int pid) { return std::string(kSalUpdatePipePrefix) + std::to_string(pid); }

bool PipeExchange(int pid, bool close) {
    if (pid <= 0) return false;
    std::optional<platform::LocalConnection> pipe = platform::LocalConnection::ConnectAbstract(SalUpdatePipeName(pid));
    // Nobody else may answer in this process's name.
    if (!pipe || pipe->PeerPid() != pid) return false;
    if (!pipe->Send(close ? 'C' : 'P', kTransferWait)) return false;
    const std::optional<char> answer = pipe->Receive(kTransferWait);
    if (!answer) return false;
    if (!pipe->Send('A', kTransferWait)) return false;
    return *answer == 'Y';
}

std::vector<TSalCopy> FindSalCopies(const fs::path& executable) {
    std::vector<TSalCopy> copies;
    const std::string name = executable.filename().string();
    for (int pid : platform::ProcessIds()) {
        const std::optional<fs::path> image = platform::ProcessImage(pid);
        if (!image || !EqualsIgnoreAsciiCase(image->filename().string(), name)) continue;
        const std::optional<unsigned> user = platform::ProcessUser(pid);
        if (!user) continue;  // ended meanwhile
        copies.push_back({pid, *user});
    }
    return copies;
}

bool CloseSalDesktops(const fs::path& executable, const TSalCloseSeams& seams) {
    const auto copies = seams.copies ? seams.copies(executable) : FindSalCopies(executable);
    std::vector<THeldCopy> held;
    // Probe: every desktop copy must be able to close before any is asked to.
    for (const TSalCopy& copy : copies) {
        if (copy.user == 0) continue;  // the station's service, not a desktop
        platform::Process process;
        try {
            process = platform::Process::Adopt(copy.pid);
        } catch (const std::exception&) {
            continue;  // it ended before it could be held
        }
        const std::optional<fs::path> image = platform::ProcessImage(copy.pid);
        if (!process.Running()) continue;  // ended during the probe
        if (!image) return false;
        if (!SameImage(image, executable)) continue;
        if (!seams.exchange(copy.pid, false)) {
            if (!process.Running()) continue;
            return false;
        }
        held.push_back({copy.pid, std::move(process)});
    }
    // Close, one copy after the other.
    for (THeldCopy& copy : held) {
        if (!copy.process.Running()) continue;
        bool asked = false;
        for (int attempt = 0; attempt < kCloseAttempts && !asked; ++attempt) {
            asked = seams.exchange(copy.pid, true);
            if (!asked) {
                if (!copy.process.Running()) break;
                std::this_thread::sleep_for(seams.retryPause);
            }
        }
        // Whatever it answered, only its end counts.
        if (!copy.process.Wait(asked ? seams.exitWait : 0ms)) return false;
    }
    return true;
}

int RunSalUpdateClose(const fs::path& executable) {
    try {
        return CloseSalDesktops(executable) ? 0 : 3;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 3;
    }
}

}  // namespace korvane::sal
