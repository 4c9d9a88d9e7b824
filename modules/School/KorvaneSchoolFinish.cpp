/*
 * Finishes a school installation after acceptance by writing program shortcuts, then marking the
 * context completed and saving it. The accepted-path variant first checks this root's receipt to
 * decide whether any shortcuts are written.
 */
#include "modules/School/KorvaneSchoolFinish.h"

#include "modules/Profiles/KorvaneShortcuts.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "modules/SetupLog/KorvaneSetupLog.h"

namespace korvane {

namespace fs = std::filesystem;

void CompleteSetupSchool(KorvaneEngine& engine, const fs::path& state, const fs::path& root,
                         KorvaneSchoolContext& context, const std::vector<std::string>& components,
                         const KorvaneSchoolShortcutsStep& shortcuts) {
    // A throw from the shortcuts step leaves completed unset and unsaved, so the next run repeats
    // the step.
    InvokeKorvaneSetupStep(engine.log, "shortcuts", [&] {
        if (shortcuts) shortcuts(engine, root, components);
        else SetSetupShortcuts(engine, root, components);
    });
    context.completed = true;
    SaveSetupSchoolContext(state, context);
}

void CompleteAcceptedSetupSchool(KorvaneEngine& engine, const fs::path& state, const fs::path& root,
                                 KorvaneSchoolContext& context, const KorvaneSchoolShortcutsStep& shortcuts) {
    const std::optional<KorvaneSchoolReceipt> receipt = ReadKorvaneSchoolReceipt(root);
    // Only programs this installation's own receipt proves installed: the
    // central server's word alone says nothing of this computer's folders.
    if (!receipt || receipt->owner != "KorvaneSETUP" || receipt->status != "installed-awaiting-acceptance" ||
        receipt->installationId != context.identity.installationId) {
        // A missing or foreign receipt, or one in another status, still completes the context,
        // just without shortcuts.
        context.completed = true;
        SaveSetupSchoolContext(state, context);
        return;
    }
    std::vector<std::string> programs;
    // KorvaneDB is in the receipt's completed list but is not a program that gets shortcuts.
    for (const std::string& id : receipt->completed) {
        if (id != "KorvaneDB") programs.push_back(id);
    }
    CompleteSetupSchool(engine, state, root, context, programs, shortcuts);
}

}  // namespace korvane
