/*
 * Loads the window module embedded in the executable and looks up its entry function. It then
 * calls that function with the arguments, the window kind and the build identity, and the entry's
 * return value becomes the process exit code. If a load or lookup throws a std::exception, the
 * message goes to standard error and the exit code is 1.
 */
#include "shell/uKorvaneWindowStart.h"

#include "platform/EmbeddedModule.h"
#include "shell/uKorvaneAppIcon.h"
#include "window/uKorvaneWindowModule.h"

#include <exception>
#include <iostream>

namespace korvane {

int RunWindowMode(int argc, char** argv, RunMode mode) {
    KorvaneWindowMainFunction entry = nullptr;
    try {
        const auto module = platform::EmbeddedModule::LoadOwn(kWindowModuleSection);
        entry = reinterpret_cast<KorvaneWindowMainFunction>(module.Symbol(kWindowModuleEntry));
    } catch (const std::exception& error) {
        // No window can say it: the toolkit is what failed to load.
        std::cerr << "Nie uruchomiono okna instalatora. " << error.what() << '\n';
        return 1;
    }
    // Any mode other than RunMode::ProgramUpdate, in practice RunMode::Gui, opens the
    // setup-or-station window.
    const KorvaneWindowStart start{
        argc, argv,
        mode == RunMode::ProgramUpdate ? KorvaneProgramUpdateWindow : KorvaneSetupOrStationWindow,
        OwnBuildIdentity().c_str()};
    return entry(&start);
}

}  // namespace korvane
