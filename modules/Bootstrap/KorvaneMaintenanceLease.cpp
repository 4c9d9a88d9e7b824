#include "modules/Bootstrap/KorvaneMaintenanceLease.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"

#include <system_error>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often a waiting thread looks at the engine's clock again: the clock
// may be one that moves only when told (tests), so no wait sleeps it out.
constexpr auto kLook = 50ms;

constexpr std::string_view kNotAnnounced =
    "Nie mozna zglosic aktualizacji na VPS. Aktualizacja zatrzymana przed kolejnym zatrzymaniem SRV. Sprawdz "
    "polaczenie i aktualnosc plikow WWW, nastepnie ponow aktualizacje.";

std::string ApiCode(const SetupError& error) {
    const Json& data = error.Data();
    return data.is_object() ? JsonString(data, "api_code") : std::string();
}

std::string InstallationId(const Json& context) {
    const auto identity = context.find("identity");
    return identity != context.end() && identity->is_object() ? JsonString(*identity, "installation_id") : "";
}

// The saved lease id when the journal holds one of this installation. An
// unreadable journal counts as none: a new lease replaces it, and the old one
// lapses on the central platform by itself.
std::string SavedLeaseId(KorvaneEngine& engine, const fs::path& journal, const std::string& installationId) {
    std::optional<Json> saved;
    try {
        saved = ReadSetupRecord(journal);
    } catch (const SetupError& error) {
        WriteKorvaneSetupLog(engine.log, "maintenance", "INFO",
                             "Pominieto nieczytelny zapis wyciszenia: " + std::string(error.what()));
        return {};
    }
    if (!saved || !saved->is_object() || JsonString(*saved, "installation_id") != installationId) return {};
    static const Regex leaseId("^[0-9a-fA-F]{32}$");
    std::string id = JsonString(*saved, "id");
    return leaseId.Matches(id) ? id : std::string();
}

}  // namespace

KorvaneMaintenanceLease::KorvaneMaintenanceLease(KorvaneEngine& engine, Json context, std::string id)
    : engine_(engine), context_(std::move(context)), id_(std::move(id)) {}

KorvaneMaintenanceLease::~KorvaneMaintenanceLease() {
    if (ended_) return;
    try {
        StopRenewer();
        End();
    } catch (...) {
        // A destructor never throws; the lease lapses on the central platform.
    }
}

std::size_t KorvaneMaintenanceLease::Renewals() const {
    std::lock_guard lock(mutex_);
    return renewals_;
}

std::size_t KorvaneMaintenanceLease::FailedRenewals() const {
    std::lock_guard lock(mutex_);
    return failedRenewals_;
}

void KorvaneMaintenanceLease::Renew() {
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    changed_.notify_all();
    while (!WaitForStop()) {
        bool renewed = false;
        try {
            SendSetupMaintenance(engine_, context_, id_, "renew");
            renewed = true;
        } catch (...) {
            // Only remembered: the next period tries again, and the lease
            // lasts five minutes past the last renewal.
        }
        std::lock_guard lock(mutex_);
        ++(renewed ? renewals_ : failedRenewals_);
    }
}

bool KorvaneMaintenanceLease::WaitForStop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto now = engine_.clock.Ticks();
        if (now >= nextRenewal_) {
            nextRenewal_ += kKorvaneLeaseRenewal;
            return false;
        }
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(nextRenewal_ - now, kLook));
    }
    return true;
}

bool KorvaneMaintenanceLease::WaitUntilReady() {
    const auto deadline = engine_.clock.Ticks() + kKorvaneLeaseReadyWait;
    std::unique_lock lock(mutex_);
    while (!ready_) {
        if (engine_.clock.Ticks() >= deadline) return false;
        changed_.wait_for(lock, kLook);
    }
    return true;
}

void KorvaneMaintenanceLease::StopRenewer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (renewer_.joinable()) renewer_.join();
}

void KorvaneMaintenanceLease::End() {
    ended_ = true;
    try {
        SendSetupMaintenance(engine_, context_, id_, "end");
    } catch (const std::exception&) {
        WriteKorvaneSetupLog(engine_.log, "maintenance", "INFO",
                             "Nie potwierdzono konca aktualizacji na VPS. Wyciszenie powiadomien wygasnie najpozniej "
                             "po 5 minutach od ostatniego potwierdzenia.");
    }
}

std::unique_ptr<KorvaneMaintenanceLease> StartSetupMaintenance(KorvaneEngine& engine, const Json& context,
                                                               const fs::path& journal) {
    std::string id;
    try {
        const std::string installationId = InstallationId(context);
        id = SavedLeaseId(engine, journal, installationId);
        if (!id.empty()) {
            try {
                SendSetupMaintenance(engine, context, id, "renew");
            } catch (const SetupError& error) {
                const std::string code = ApiCode(error);
                if (code != "INSTALL_MAINTENANCE_ID" && code != "INSTALL_MAINTENANCE_ENDED") throw;
                id.clear();
            }
        }
        if (id.empty()) {
            id = GetSetupRandom(16);
            // Saved before it is sent: a lease begun and then lost to a crash
            // is renewed or ended by the next run.
            ProtectSetupRecord(journal, Json{{"installation_id", installationId}, {"id", id}});
            SendSetupMaintenance(engine, context, id, "begin");
        }
    } catch (const SetupError& error) {
        SetupError failure{std::string(kNotAnnounced)};
        if (const std::string code = ApiCode(error); !code.empty()) failure.With("api_code", code);
        throw failure;
    }

    auto lease = std::make_unique<KorvaneMaintenanceLease>(engine, context, id);
    bool started = false;
    try {
        lease->nextRenewal_ = engine.clock.Ticks() + kKorvaneLeaseRenewal;
        lease->renewer_ = std::thread([raw = lease.get()] { raw->Renew(); });
        started = lease->WaitUntilReady();
    } catch (const std::system_error&) {
        started = false;
    }
    if (!started) {
        lease->StopRenewer();
        lease->ended_ = true;
        try {
            SendSetupMaintenance(engine, context, id, "end");
        } catch (const SetupError&) {
            // Ignored: the run fails anyway, and the lease lapses by itself.
        }
        throw SetupError("Nie uruchomiono nadzoru nad wyciszeniem powiadomien. SRV pozostaje uruchomiony.");
    }
    return lease;
}

void StopSetupMaintenance(std::unique_ptr<KorvaneMaintenanceLease>& lease) {
    if (!lease) return;
    lease->StopRenewer();
    lease->End();
    lease.reset();
}

}  // namespace korvane
