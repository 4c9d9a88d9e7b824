// The window side of an installation run for the attack tests, run as the
// ordinary test user: "run <worker executable> <components>" prints the
// answer (exit 0), or the failure (exit 3 when the worker never started,
// 4 otherwise); "protect" prints stdin as a protected value of this user.
#include "backend/uSetupAnswer.h"
#include "backend/uSetupProtect.h"
#include "common/Errors.h"
#include "worker/uSetupInstallRun.h"
#include "worker/uSetupProcess.h"

#include <iostream>
#include <iterator>
#include <string>

using namespace korvane;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "protect" && argc == 2) {
            std::string plain((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
            std::cout << ProtectText(plain);
            return 0;
        }
        if (mode == "run" && argc == 4) {
            SetWorkerExecutable(argv[2]);
            const InstallationRequest request{SecretText::Copy("KOD-SZKOLY"), "stable", 0, argv[3],
                                              SecretText::Copy(R"({"mode":"first","email":"a@b.pl","pin":"1234"})")};
            std::cout << WriteInstallAnswer(RunInstallationWorker(request, {}));
            return 0;
        }
    } catch (const ESetupWorkerNotStarted& error) {
        std::cout << error.what();
        return 3;
    } catch (const std::exception& error) {
        std::cout << error.what();
        return 4;
    }
    return 2;
}
