// The database server the installer talks to is the one the service manager
// started: checked on its Unix socket before any password goes to it.
#include "modules/DB/KorvaneDB.h"

#include "common/Errors.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/LocalSocket.h"
#include "platform/SystemAccounts.h"

namespace korvane::db {

using std::chrono::milliseconds;

void AwaitOwnDbListener(KorvaneEngine& engine, const KorvaneDbPlan& plan) {
    // The socket lies in the server's own folder of a root that only root
    // may change: whoever answers there was let in by us or is the server
    // itself, and its pid must be the service's.
    if (platform::IsAdministrator() && !platform::OnlyRootCanChange(plan.root)) {
        throw SetupError("Katalog KorvaneDB " + plan.root.string() + " moze zmienic inny uzytkownik; nie przekazano hasla bazy.");
    }
    const std::filesystem::path socketFolder = plan.socket.parent_path();
    if (platform::IsAdministrator() && socketFolder != plan.root &&
        !platform::OnlyRootOrAccountCanChange(socketFolder, kKorvaneDbAccount)) {
        throw SetupError("Katalog gniazda KorvaneDB " + socketFolder.string() +
                         " moze zmienic inny uzytkownik; nie przekazano hasla bazy.");
    }
    // A quick start is seen within a twentieth of a second; a slow one is
    // asked less often after the first two seconds.
    const auto until = engine.clock.Ticks() + std::chrono::seconds(30);
    for (int attempt = 0;; ++attempt) {
        const platform::ServiceStatus status = DbServices(engine).Status(kKorvaneDbService);
        const bool running = status.state == platform::ServiceState::Running;
        if (const auto listener = platform::LocalConnection::ConnectPath(plan.socket)) {
            if (!running || listener->PeerPid() != status.pid) {
                throw SetupError("Gniazdo " + plan.socket.string() +
                                 " nie nalezy do uruchomionej uslugi KorvaneDB; nie przekazano hasla bazy.");
            }
            return;
        }
        // Nobody listens: a tool that connects fails on its own and says so.
        if (!running) return;
        if (engine.clock.Ticks() >= until) throw SetupError("KorvaneDB nie osiagnela gotowosci.");
        engine.clock.Pause(attempt < 40 ? milliseconds(50) : milliseconds(300));
    }
}

}  // namespace korvane::db
