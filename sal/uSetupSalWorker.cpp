#include "sal/uSetupSalWorker.h"

#include "backend/uSetupOperations.h"
#include "common/Errors.h"
#include "worker/uSetupInstallRun.h"

namespace korvane::sal {

SalInstaller WorkerSalInstaller() {
    return [](const std::filesystem::path& /*profile*/) -> Json {
        // No school key, no credentials and no path: the worker reads the
        // profile beside its own executable, which is this stick's.
        InstallationRequest request{SecretText(), "stable", 0, std::string(op::SalWindow),
                                    SecretText(WriteJson(Json::object()))};
        const InstallAnswer answer = RunInstallationWorker(request, {});
        // The answer as the worker wrote it, read by the job's one rule for it.
        auto parsed = TryParseJson(WriteInstallAnswer(answer));
        if (!parsed) throw SetupError("Brak odpowiedzi instalatora SAL.");
        return *parsed;
    };
}

}  // namespace korvane::sal
