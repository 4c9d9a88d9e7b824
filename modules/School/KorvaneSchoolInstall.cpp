/*
 * Runs a school installation in two phases held in a private State. The constructor takes the
 * global school mutex, builds the plan, verifies the payload, archives and schema, writes the
 * receipt "installing" and may start the database early. Finish installs each package, runs the
 * caller's pre-database step, finishes the database, writes the SRV and client configs and sets
 * the receipt "installed-awaiting-acceptance". Any failure after the receipt exists marks it
 * "interrupted", whether the failure escapes the constructor or Finish, or the run is destroyed
 * without Finish.
 */
#include "modules/Bootstrap/KorvaneMutex.h"
#include "modules/School/KorvaneSchoolInstall.h"

#include "common/Errors.h"
#include "modules/Compatibility/KorvaneCompatibility.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/School/KorvaneSchoolConfig.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A missing or non-object "components", or an absent id, yields a static null Json, so the
// returned reference stays valid.
const Json& ManifestEntry(const Json& manifest, const std::string& id) {
    static const Json none;
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return none;
    const auto entry = components->find(id);
    return entry == components->end() ? none : *entry;
}

// noexcept because it runs inside catch blocks and a destructor: a failed receipt write is only
// logged, and a failed log is dropped, so the caller's own exception still propagates.
void WriteInterrupted(KorvaneEngine& engine, const KorvaneSchoolPlan& plan, KorvaneSchoolReceipt& receipt) noexcept {
    receipt.status = "interrupted";
    try {
        WriteKorvaneSchoolReceipt(plan.root, receipt);
    } catch (...) {
        try {
            WriteKorvaneSetupLog(engine.log, "school-checkpoint", "ERROR",
                                 "Nie zapisano stanu przerwania; zachowano poprzedni zapis i dane.");
        } catch (...) {
            // The installation's own failure is what the person must see.
        }
    }
}

}  // namespace

struct KorvaneSchoolInstallRun::State {
    KorvaneEngine& engine;
    const KorvaneSchoolInstallation& input;
    platform::NamedMutex mutex;
    KorvaneSchoolPlan plan;
    KorvaneSchoolReceipt receipt;
    // Until this run has written its own receipt, the root may be someone
    // else's: nothing is written into it on failure.
    bool receiptWritten = false;
    // Set by Finish before any work, so the destructor does not mark the receipt again after
    // Finish's own handling.
    bool ended = false;
    std::unique_ptr<KorvaneDbInstallation> database;

    KorvaneDbIdentity DbIdentity() const {
        const KorvaneVerifiedBootstrap& b = plan.bootstrap;
        return {b.schoolId, b.rspo, b.installationId, b.srvIdentitySha256};
    }
    std::unique_ptr<KorvaneDbInstallation> StartDatabase() const {
        std::function<int()> port = input.databasePort;
        if (!port) port = [] { return GetKorvaneDbPort(); };
        return std::make_unique<KorvaneDbInstallation>(engine, DbIdentity(), plan.databaseRoot, input.payload,
                                                       input.payloadManifest, plan.configStage, std::move(port));
    }
    void Begin();
    KorvaneSchoolInstallResult Rest();
};

void KorvaneSchoolInstallRun::State::Begin() {
    plan = GetKorvaneSchoolPlan(input.bootstrap, input.manifest, input.root, ReadKorvaneSchoolReceipt(input.root));
    if (input.coreOnly) plan.components = {"KorvaneSRV"};

    // All these checks run before the receipt is written, so refused input leaves the root
    // untouched.
    AssertOwnedPayload(input.payload, input.payloadManifest);
    for (const auto& id : plan.components) {
        const auto archive = input.archives.find(id);
        // Every planned component needs its archive, checked against its own manifest entry.
        if (archive == input.archives.end() || !TestKorvaneArtifact(archive->second, ManifestEntry(input.manifest, id))) {
            throw SetupError("Nieprawidlowa paczka " + id);
        }
    }
    // A database is never started for a server program that cannot use it.
    if (!input.stagedServer.empty()) AssertKorvaneSrvSchemaCompatibility(input.stagedServer, input.payload / "SCHOOL.sql");

    const KorvaneVerifiedBootstrap& b = plan.bootstrap;
    receipt.status = "installing";
    receipt.schoolId = b.schoolId;
    receipt.rspo = b.rspo;
    receipt.installationId = b.installationId;
    receipt.srvIdentitySha256 = b.srvIdentitySha256;
    receipt.serverId = b.serverId;
    receipt.version = plan.version;
    platform::CreateDirectoriesNoLinks(plan.root);
    WriteKorvaneSchoolReceipt(plan.root, receipt);
    receiptWritten = true;
    // The early start comes only after the receipt exists, so a failure here is recorded as
    // interrupted.
    if (!input.stagedServer.empty()) database = StartDatabase();
}

KorvaneSchoolInstallResult KorvaneSchoolInstallRun::State::Rest() {
    for (const auto& id : plan.components) {
        InvokeKorvaneSetupStep(engine.log, "runtime-" + id, [&] {
            InstallKorvanePackage(engine, input.manifest, id, input.archives.at(id), plan.root / id);
        });
        // The receipt is rewritten after each package, so a killed run's receipt lists the
        // packages already done.
        receipt.completed.push_back(id);
        WriteKorvaneSchoolReceipt(plan.root, receipt);
    }

    InvokeKorvaneSetupStep(engine.log, "network-and-clients-before-database", [&] {
        if (input.beforeDatabase) input.beforeDatabase();
    });

    const fs::path srv = plan.root / "KorvaneSRV" / "KorvaneSRV.exe";
    // Installed from the archive whose staged copy was checked at the start.
    if (input.stagedServer.empty()) AssertKorvaneSrvSchemaCompatibility(srv, input.payload / "SCHOOL.sql");

    const KorvaneDbPlan databasePlan = InvokeKorvaneSetupStep(engine.log, "database", [&] {
        // Started here only when Begin did not start it.
        if (!database) database = StartDatabase();
        return database->Finish();
    });
    receipt.completed.push_back("KorvaneDB");

    // A false return (ini already present) is not an error: the existing configuration is kept.
    WriteSetupSrvIni(plan, net::CentralPlatformHost());
    WriteSetupLoopbackClients(plan);

    receipt.status = "installed-awaiting-acceptance";
    receipt.databasePort = databasePlan.port;
    WriteKorvaneSchoolReceipt(plan.root, receipt);
    // softwareTunnel is always true on this path.
    return {receipt.status, plan.root, databasePlan.port, srv, true, plan.components};
}

// The mutex is taken while State is built, so a second installer fails here before any check or
// write.
KorvaneSchoolInstallRun::KorvaneSchoolInstallRun(KorvaneEngine& engine, const KorvaneSchoolInstallation& input)
    : state_(new State{engine, input,
                       TakeKorvaneMutexNow("Global\\KorvaneSETUP-School", "Inny instalator szkoly jest juz uruchomiony."),
                       {}, {}, false, false, nullptr}) {
    try {
        state_->Begin();
    } catch (...) {
        // Only a receipt this run wrote is marked; then the original exception is rethrown.
        if (state_->receiptWritten) WriteInterrupted(engine, state_->plan, state_->receipt);
        throw;
    }
}

// A run left between its two calls (the caller's own step failed) waits
// for the database's first half and is recorded as interrupted.
KorvaneSchoolInstallRun::~KorvaneSchoolInstallRun() {
    state_->database.reset();
    if (!state_->ended && state_->receiptWritten) WriteInterrupted(state_->engine, state_->plan, state_->receipt);
}

KorvaneSchoolInstallResult KorvaneSchoolInstallRun::Finish() {
    state_->ended = true;
    try {
        return state_->Rest();
    } catch (...) {
        // The database object is released before the receipt is marked interrupted.
        state_->database.reset();
        if (state_->receiptWritten) WriteInterrupted(state_->engine, state_->plan, state_->receipt);
        throw;
    }
}

// One-call form, with nothing run between the two phases.
KorvaneSchoolInstallResult InstallKorvaneSchool(KorvaneEngine& engine, const KorvaneSchoolInstallation& input) {
    KorvaneSchoolInstallRun run(engine, input);
    return run.Finish();
}

}  // namespace korvane
