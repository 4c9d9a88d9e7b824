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

const Json& ManifestEntry(const Json& manifest, const std::string& id) {
    static const Json none;
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return none;
    const auto entry = components->find(id);
    return entry == components->end() ? none : *entry;
}

}  // namespace

KorvaneSchoolInstallResult InstallKorvaneSchool(KorvaneEngine& engine, const KorvaneSchoolInstallation& input) {
    const platform::NamedMutex mutex =
        TakeKorvaneMutexNow("Global\\KorvaneSETUP-School", "Inny instalator szkoly jest juz uruchomiony.");

    KorvaneSchoolPlan plan =
        GetKorvaneSchoolPlan(input.bootstrap, input.manifest, input.root, ReadKorvaneSchoolReceipt(input.root));
    if (input.coreOnly) plan.components = {"KorvaneSRV"};

    AssertOwnedPayload(input.payload, input.payloadManifest);
    for (const auto& id : plan.components) {
        const auto archive = input.archives.find(id);
        if (archive == input.archives.end() || !TestKorvaneArtifact(archive->second, ManifestEntry(input.manifest, id))) {
            throw SetupError("Nieprawidlowa paczka " + id);
        }
    }

    const KorvaneVerifiedBootstrap& b = plan.bootstrap;
    KorvaneSchoolReceipt receipt;
    receipt.status = "installing";
    receipt.schoolId = b.schoolId;
    receipt.rspo = b.rspo;
    receipt.installationId = b.installationId;
    receipt.srvIdentitySha256 = b.srvIdentitySha256;
    receipt.serverId = b.serverId;
    receipt.version = plan.version;
    // Until this run has written its own receipt, the root may be someone
    // else's: nothing is written into it on failure.
    bool receiptWritten = false;
    try {
        platform::CreateDirectoriesNoLinks(plan.root);
        WriteKorvaneSchoolReceipt(plan.root, receipt);
        receiptWritten = true;

        for (const auto& id : plan.components) {
            InvokeKorvaneSetupStep(engine.log, "runtime-" + id, [&] {
                InstallKorvanePackage(engine, input.manifest, id, input.archives.at(id), plan.root / id);
            });
            receipt.completed.push_back(id);
            WriteKorvaneSchoolReceipt(plan.root, receipt);
        }

        InvokeKorvaneSetupStep(engine.log, "network-and-clients-before-database", [&] {
            if (input.beforeDatabase) input.beforeDatabase();
        });

        const fs::path srv = plan.root / "KorvaneSRV" / "KorvaneSRV.exe";
        AssertKorvaneSrvSchemaCompatibility(srv, input.payload / "SCHOOL.sql");

        const KorvaneDbIdentity identity{b.schoolId, b.rspo, b.installationId, b.srvIdentitySha256};
        const KorvaneDbPlan database = InvokeKorvaneSetupStep(engine.log, "database", [&] {
            return input.databasePort
                       ? InstallKorvaneDb(engine, identity, plan.databaseRoot, input.payload, input.payloadManifest,
                                          plan.configStage, input.databasePort)
                       : InstallKorvaneDb(engine, identity, plan.databaseRoot, input.payload, input.payloadManifest,
                                          plan.configStage);
        });
        receipt.completed.push_back("KorvaneDB");

        WriteSetupSrvIni(plan, net::CentralPlatformHost());
        WriteSetupLoopbackClients(plan);

        receipt.status = "installed-awaiting-acceptance";
        receipt.databasePort = database.port;
        WriteKorvaneSchoolReceipt(plan.root, receipt);
        return {receipt.status, plan.root, database.port, srv, true, plan.components};
    } catch (...) {
        if (receiptWritten) {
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
        throw;
    }
}

}  // namespace korvane
