#pragma once
// The maintenance lease: before a planned stop of the school server the
// central platform is told to keep its outage alerts silent. A renewer
// thread renews the lease every 30 s; the central platform lets it lapse five
// minutes after the last renewal, so a killed installer cannot keep the
// alerts silenced.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

inline constexpr std::chrono::milliseconds kKorvaneLeaseRenewal{30'000};
inline constexpr std::chrono::milliseconds kKorvaneLeaseReadyWait{10'000};

class KorvaneMaintenanceLease {
public:
    KorvaneMaintenanceLease(KorvaneEngine& engine, Json context, std::string id);
    // A lease still running is ended as StopSetupMaintenance would.
    ~KorvaneMaintenanceLease();
    KorvaneMaintenanceLease(const KorvaneMaintenanceLease&) = delete;
    KorvaneMaintenanceLease& operator=(const KorvaneMaintenanceLease&) = delete;

    const std::string& Id() const { return id_; }
    std::size_t Renewals() const;
    std::size_t FailedRenewals() const;

private:
    friend std::unique_ptr<KorvaneMaintenanceLease> StartSetupMaintenance(KorvaneEngine&, const Json&,
                                                                          const std::filesystem::path&);
    friend void StopSetupMaintenance(std::unique_ptr<KorvaneMaintenanceLease>& lease);

    void Renew();
    // True when the stop was set before the next renewal was due on the
    // engine's clock. Renewals keep their schedule: one is due every period
    // from the start, however long the last one took.
    bool WaitForStop();
    bool WaitUntilReady();
    void StopRenewer();
    void End();

    KorvaneEngine& engine_;
    const Json context_;
    const std::string id_;

    // The only state shared with the renewer.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool stop_ = false;
    std::size_t renewals_ = 0;
    std::size_t failedRenewals_ = 0;

    std::chrono::steady_clock::time_point nextRenewal_;
    std::thread renewer_;
    bool ended_ = false;
};

// Start-SetupMaintenance: renews the lease saved in the journal (a protected
// record {installation_id, id}) or begins a new one, saved to the journal
// first, then starts the renewer and waits until it runs.
std::unique_ptr<KorvaneMaintenanceLease> StartSetupMaintenance(KorvaneEngine& engine, const Json& context,
                                                               const std::filesystem::path& journal);

// Stop-SetupMaintenance: stops the renewer, waits for it (a renewal in flight
// cannot overtake the end), then sends "end"; a refused end is only logged.
// A missing lease is ignored. The journal stays for the next lease.
void StopSetupMaintenance(std::unique_ptr<KorvaneMaintenanceLease>& lease);

}  // namespace korvane
