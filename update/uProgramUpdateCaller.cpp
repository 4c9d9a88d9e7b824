// The calling program on Linux: held by a pidfd from the moment it is
// opened, so a pid reused while we look is never taken for it.
#include "update/uProgramUpdate.h"

#include "common/Errors.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"

namespace korvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one byte that asks the program to exit.
constexpr char kUpdateSignal = 'U';

class TLinuxUpdateCaller : public TUpdateCaller {
public:
    TLinuxUpdateCaller(platform::Process process, fs::path socket)
        : FProcess(std::move(process)), FSocket(std::move(socket)) {}

    std::optional<fs::path> Image() override {
        std::optional<fs::path> image = platform::ProcessImage(FProcess.Pid());
        // Read after the handle was taken: still running means the same process.
        if (!FProcess.Running()) return std::nullopt;
        return image;
    }

    void Signal() override {
        std::optional<platform::LocalConnection> connection = platform::LocalConnection::ConnectPath(FSocket);
        if (!connection) {
            throw SetupError("Program nie udostępnił sygnału aktualizacji: " + FSocket.string() + ".");
        }
        if (connection->PeerPid() != FProcess.Pid() || !FProcess.Running()) {
            throw SetupError(std::string(kCallerNotConfirmed));
        }
        if (!connection->Send(kUpdateSignal, 2000ms)) {
            throw SetupError("Nie przekazano programowi sygnału aktualizacji.");
        }
        FConnection = std::move(connection);
    }

    bool WaitExit(std::chrono::milliseconds timeout) override { return FProcess.Wait(timeout).has_value(); }
    bool Running() override { return FProcess.Running(); }

private:
    platform::Process FProcess;
    fs::path FSocket;
    std::optional<platform::LocalConnection> FConnection;
};

}  // namespace

std::unique_ptr<TUpdateCaller> OpenUpdateCaller(int pid, const fs::path& socket) {
    if (pid <= 0) return nullptr;
    try {
        return std::make_unique<TLinuxUpdateCaller>(platform::Process::Adopt(pid), socket);
    } catch (const SetupError&) {
        return nullptr;
    }
}

}  // namespace korvane::update
