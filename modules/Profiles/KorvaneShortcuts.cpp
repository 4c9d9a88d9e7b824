/*
 * Creates freedesktop links for installed KORVANE programs. For the machine root they go into the
 * common desktop and start menu; for a per-user root, into that user's own folders. SAL also gets
 * a startup link. Before anything is written, every existing link under the new label must point
 * to this program with plain arguments. After writing, links under older labels that target an
 * owned executable are removed from the written folders, and, for the machine root, from the
 * personal folders. For SAL, writing the links first runs the station setup when the package
 * supports it. When root acts for another user, removing old labels in that user's folders is
 * handed to RemoveSetupOldLabelsAsUser.
 */
#include "modules/Profiles/KorvaneShortcuts.h"

#include "common/Errors.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneDesktopEntry.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Workstation/KorvaneUserPart.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"

#include <algorithm>
#include <optional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxLinkBytes = 65536;
// SAL links pass this argument, except in the startup folder, where the program starts bare.
constexpr std::string_view kPanel = "-panel";

struct LinkFolder {
    fs::path folder;
    bool startup = false;  // links there start the program without arguments
};

fs::path Executable(const fs::path& root, std::string_view app) {
    return root / std::string(app) / (std::string(app) + ".exe");
}

bool IsMachineRoot(const KorvaneEngine& engine, const fs::path& root) {
    return root.lexically_normal() == GetSetupMachineRoot(engine.folders).lexically_normal();
}

// An empty known folder stops the whole run, and no link is written to a relative path.
fs::path Required(const fs::path& folder) {
    if (folder.empty()) throw SetupError("Nie znaleziono pulpitu lub menu Start.");
    return folder;
}

// The program's shortcut folders: the common ones for the machine root, the
// user's own for a per-user root.
std::vector<LinkFolder> LinkFolders(const KorvaneEngine& engine, const fs::path& root, std::string_view app) {
    const platform::KnownFolders& f = engine.folders;
    const bool machine = IsMachineRoot(engine, root);
    std::vector<LinkFolder> folders{{Required(machine ? f.commonDesktop : f.desktop)},
                                    {Required(machine ? f.commonStartMenu : f.startMenu) / "KORVANE"}};
    if (app == "KorvaneSAL") folders.push_back({Required(machine ? f.commonStartup : f.startup), true});
    return folders;
}

// Where earlier installers left personal links of a machine-wide program.
// Root acting for a user never removes by path in that user's folders.
std::vector<fs::path> LegacyFolders(const KorvaneEngine& engine, const fs::path& root) {
    // These folders are empty for a per-user root, and also when root acts for another user. In
    // that case removal is handed off in SetSetupShortcuts.
    if (!IsMachineRoot(engine, root) || platform::ActsForAnotherUser()) return {};
    std::vector<fs::path> folders;
    if (!engine.folders.desktop.empty()) folders.push_back(engine.folders.desktop);
    if (!engine.folders.startMenu.empty()) folders.push_back(engine.folders.startMenu / "KORVANE");
    return folders;
}

std::vector<std::string> OldLabels(std::string_view app) {
    std::vector<std::string> labels;
    if (app == "KorvaneOffice") {
        labels = {"KORVANE ADM - Administracja szkoly", "KORVANE ADM - Administracja szko\xC5\x82y"};
    } else if (app == "KorvaneADM" || app == "KorvaneTCR") {
        labels = {"KorvaneADM", "KorvaneTCR", "KORVANE TCR - Warsztat nauczyciela"};
    }
    // The program's own name is always a candidate old label. For KorvaneOffice that gives three
    // labels, and for KorvaneADM it is already in the list.
    if (std::find(labels.begin(), labels.end(), app) == labels.end()) labels.emplace_back(app);
    return labels;
}

fs::path LinkPath(const fs::path& folder, std::string_view label) {
    return folder / (std::string(label) + std::string(kDesktopEntrySuffix));
}

// The link as it stands: nothing when absent; a link that is no regular
// file or cannot be read says so through `foreign`.
struct ExistingLink {
    std::optional<DesktopEntry> entry;
    bool foreign = false;
};

// symlink_status does not follow links, so a symlinked link file is reported as foreign. A status
// error counts as absent, and so does a read that returns no text.
ExistingLink ReadLink(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    if (status.type() != fs::file_type::regular) return {std::nullopt, true};
    try {
        const std::optional<std::string> text = platform::ReadFileLimited(file, kMaxLinkBytes);
        if (!text) return {};
        std::optional<DesktopEntry> entry = ParseDesktopEntry(*text);
        // Text that is not an application entry ParseDesktopEntry can read exactly is foreign.
        return {entry, !entry};
    } catch (const SetupError&) {
        return {std::nullopt, true};
    }
}

bool PlainArguments(const DesktopEntry& entry, std::string_view app) {
    // Arguments are plain when there are none, or, for SAL only, when the single argument is
    // "-panel".
    return entry.arguments.empty() ||
           (app == "KorvaneSAL" && entry.arguments.size() == 1 && entry.arguments.front() == kPanel);
}

// The executables whose links this program may take over or remove.
std::vector<fs::path> OwnedTargets(const fs::path& root, std::string_view app) {
    std::vector<fs::path> targets{Executable(root, app)};
    // TCR also takes over the links of the older ADM executable in the same root.
    if (app == "KorvaneTCR") targets.push_back(Executable(root, "KorvaneADM"));
    return targets;
}

bool TargetsOneOf(const DesktopEntry& entry, const std::vector<fs::path>& targets) {
    // fs::path comparison is component-wise and does not normalize, so a target written with "..",
    // or with a case different from the computed path, does not match.
    return std::any_of(targets.begin(), targets.end(),
                       [&](const fs::path& target) { return fs::path(entry.program) == target; });
}

// An absent link passes. A foreign link, or one aimed at another program, throws. TCR may take
// over a link to the root's ADM executable, but only if that link has no arguments. A matching
// link with other arguments, such as SAL with "-x", also throws.
void CheckExistingLink(const fs::path& file, const fs::path& root, std::string_view app) {
    const ExistingLink existing = ReadLink(file);
    if (!existing.entry && !existing.foreign) return;
    const fs::path executable = Executable(root, app);
    const bool legacy = app == "KorvaneTCR" && existing.entry &&
                        fs::path(existing.entry->program) == Executable(root, "KorvaneADM") &&
                        existing.entry->arguments.empty();
    if (existing.foreign || (fs::path(existing.entry->program) != executable && !legacy)) {
        throw SetupError("Istniejacy skrot KORVANE wskazuje inna instalacje. Zachowano skrot.");
    }
    if (!PlainArguments(*existing.entry, app)) {
        throw SetupError("Istniejacy skrot KORVANE ma niestandardowe argumenty. Zachowano skrot.");
    }
}

void RemoveOldLabels(const std::vector<fs::path>& folders, const fs::path& root, std::string_view app) {
    const std::vector<fs::path> targets = OwnedTargets(root, app);
    const std::string label = GetSetupShortcutLabel(app);
    for (const fs::path& folder : folders) {
        // A folder reached through a link is not one we were given.
        if (platform::FirstSymlinkInChain(folder)) continue;
        // The current label is skipped, so links just written are never removed.
        for (const std::string& old : OldLabels(app)) {
            if (old == label) continue;
            const fs::path file = LinkPath(folder, old);
            const ExistingLink existing = ReadLink(file);
            // A link is deleted only when it parses, targets an owned executable and has plain
            // arguments. Removal errors are ignored.
            if (!existing.entry || !TargetsOneOf(*existing.entry, targets) || !PlainArguments(*existing.entry, app)) continue;
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    }
}

void WriteLinks(KorvaneEngine& engine, const fs::path& root, std::string_view app, const KorvaneSalStationBounds& bounds) {
    const fs::path executable = Executable(root, app);
    if (!fs::is_regular_file(executable)) throw SetupError("Brak pliku zainstalowanego programu: " + std::string(app));
    // The station is set up before any link exists, so a station failure leaves no new SAL link.
    if (app == "KorvaneSAL" && TestSetupSalServicePackage(root)) SetSetupSalService(engine, root, bounds);

    const std::string label = GetSetupShortcutLabel(app);
    const std::vector<LinkFolder> folders = LinkFolders(engine, root, app);
    // Every link is judged before the first is written.
    for (const LinkFolder& folder : folders) CheckExistingLink(LinkPath(folder.folder, label), root, app);

    const fs::path icon = root / std::string(app) / (std::string(app) + ".ico");
    DesktopEntry entry;
    entry.name = label;
    entry.comment = label;
    entry.program = executable.string();
    entry.workingFolder = executable.parent_path().string();
    // When the root has no .ico for the program, the executable itself serves as the icon.
    entry.icon = fs::is_regular_file(icon) ? icon.string() : executable.string();
    std::vector<fs::path> written;
    for (const LinkFolder& folder : folders) {
        // The entry is reused across folders, so its arguments are reset each time. Otherwise
        // "-panel" would pile up.
        entry.arguments.clear();
        if (app == "KorvaneSAL" && !folder.startup) entry.arguments.emplace_back(kPanel);
        platform::CreateDirectoriesNoLinks(folder.folder);
        WriteDesktopEntry(LinkPath(folder.folder, label), entry);
        written.push_back(folder.folder);
    }
    // Old labels go only once the new links stand.
    for (const fs::path& legacy : LegacyFolders(engine, root)) written.push_back(legacy);
    RemoveOldLabels(written, root, app);
}

}  // namespace

std::string GetSetupShortcutLabel(std::string_view app) {
    if (app == "KorvaneOffice") return "KORVANE ADM";
    // ADM and TCR share one label, so a TCR link replaces an ADM link of the same name.
    if (app == "KorvaneADM" || app == "KorvaneTCR") return "KORVANE TCR";
    if (app == "KorvaneDIR") return "KORVANE DIR";
    if (app == "KorvaneLIB") return "KORVANE LIB";
    if (app == "KorvaneBRD") return "KORVANE BRD";
    if (app == "KorvaneTMS") return "KORVANE TMS";
    if (app == "KorvaneSAL") return "KORVANE SAL";
    throw SetupError("Nieznany program skrotu: " + std::string(app));
}

void SetSetupShortcuts(KorvaneEngine& engine, const fs::path& root, const std::vector<std::string>& components,
                       const KorvaneSalStationBounds& bounds) {
    // A remaining legacy ADM package never recreates its link once TCR is there.
    const bool teacherProgram = fs::is_regular_file(Executable(root, "KorvaneTCR"));
    std::vector<std::string> programs;
    for (std::string app : components) {
        if (app == "KorvaneADM" && teacherProgram) app = "KorvaneTCR";
        // ADM is renamed before deduplication. With TCR installed, {"KorvaneADM", "KorvaneTCR"}
        // writes the TCR links once.
        if (!IsSetupDesktopProgram(app) || std::find(programs.begin(), programs.end(), app) != programs.end()) continue;
        programs.push_back(app);
    }
    for (const std::string& app : programs) WriteLinks(engine, root, app, bounds);
    // Here LegacyFolders was empty, so the old labels in the user's own folders are removed
    // through that user instead.
    if (!programs.empty() && IsMachineRoot(engine, root) && platform::ActsForAnotherUser()) {
        RemoveSetupOldLabelsAsUser(engine, programs);
    }
}

void RemoveSetupOldShortcutLabels(KorvaneEngine& engine, const fs::path& root, const std::vector<std::string>& components) {
    // Without a machine root, or when acting for another user, this list is empty and nothing is
    // removed.
    const std::vector<fs::path> folders = LegacyFolders(engine, root);
    for (const std::string& app : components) {
        if (IsSetupDesktopProgram(app)) RemoveOldLabels(folders, root, app);
    }
}

}  // namespace korvane
