/*
 * Holds the rules that turn TSetupState and the view's fields into what the window shows. The memo
 * and program-list helpers split and join text. BuildAuthentication turns the login fields into
 * credentials JSON. AccessConfirmed compares the SHA-256 of that JSON and the trimmed key with
 * what the last inspection stored, so editing either one withdraws the confirmation. RefreshView
 * recomputes visibility, captions and the heading from these predicates; callers run it after
 * changing the state, as ApplySelfUpdate does.
 */
#include "window/uSetupState.h"

#include "common/Json.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "window/uSetupScale.h"
#include "window/uSetupTexts.h"

namespace korvane {
namespace {

// Idle means neither an inspection nor an installation is running; a running connection check does
// not count.
bool Idle(const TSetupState& state) { return !state.FInspecting && !state.FInstallationRunning; }

// A pending upgrade shows the resume text. Otherwise a version that differs from the release shows
// the upgrade-to text, and an equal version shows the newer-build text.
std::string UpgradeCaption(const TSetupState& state) {
    if (state.FUpgradePending) return std::string(texts::kUpgradeResume) + state.FUpgradeVersion;
    if (state.FUpgradeVersion != state.FReleaseVersion) return std::string(texts::kUpgradeTo) + state.FUpgradeVersion;
    return std::string(texts::kUpgradeNewerBuild) + state.FUpgradeVersion;
}

void SetHeading(TSetupView& view, std::string_view heading, std::string_view notice) {
    view.heading.caption = heading;
    view.notice.caption = notice;
}

}  // namespace

// Lines are joined with CRLF, with no trailing line break.
std::string TMemo::Text() const {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += texts::kCrLf;
        text += lines[i];
    }
    return text;
}

// Empty text leaves no lines, whereas Add("") would add one empty line.
void TMemo::SetText(std::string_view text) {
    lines.clear();
    if (text.empty()) return;
    Add(text);
}

// Splits at LF and drops one CR before it, so "a\r\nb" becomes "a" and "b". Text that ends in LF
// adds a final empty line.
void TMemo::Add(std::string_view line) {
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = line.find('\n', start);
        std::string_view piece = line.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        lines.emplace_back(piece);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
}

// Empty input gives no ids. "A,,B" gives "A", "", "B", and a trailing comma adds an empty last id.
std::vector<std::string> SplitProgramList(std::string_view list) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (!list.empty()) {
        const std::size_t comma = list.find(',', start);
        ids.emplace_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return ids;
}

std::string JoinProgramList(const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
    return list;
}

std::string KeyText(const TSetupView& view) { return std::string(Trim(view.code.caption)); }

// Text that does not parse, or that parses to something other than an object, comes back as a
// clone. An existing member of that name is overwritten.
SecretText WithAuthenticationMember(const SecretText& auth, std::string_view name, Json value) {
    WipedJson object;
    if (auto parsed = TryParseJson(auth.View())) object.value = std::move(*parsed);
    if (!object.value.is_object()) return auth.Clone();
    object.value[std::string(name)] = std::move(value);
    return SecretText(WriteJson(object.value));
}

// authMode 1 builds teacher credentials with login and password. Mode 2 builds restore
// credentials, and any other value builds first-login credentials; both of these use email and
// pin.
SecretText BuildAuthentication(const TSetupView& view) {
    WipedJson wiped;
    Json& auth = wiped.value;
    auth = Json::object();
    const std::string login(Trim(view.authLogin.caption));
    switch (view.authMode) {
        case 1:
            auth["mode"] = "teacher";
            auth["login"] = login;
            SetJsonSecret(auth, "password", view.secret.View());
            break;
        case 2:
            auth["mode"] = "restore";
            auth["email"] = login;
            SetJsonSecret(auth, "pin", view.secret.View());
            break;
        default:
            auth["mode"] = "first";
            auth["email"] = login;
            SetJsonSecret(auth, "pin", view.secret.View());
            break;
    }
    return SecretText(WriteJson(auth));
}

// Only a teacher login (authMode 1) yields a login and password; any other mode gives empty
// fields.
TOnyxOperatorLogin OnyxOperatorLogin(const TSetupView& view) {
    if (view.authMode != 1) return {};
    return {std::string(Trim(view.authLogin.caption)), SecretText::Copy(view.secret.View())};
}

// An empty inspected code never confirms. Changing the key, login, secret or mode after the
// inspection changes the text or the hash, which withdraws the confirmation.
bool AccessConfirmed(const TSetupState& state, const TSetupView& view) {
    return !state.FInspectedCode.empty() && state.FInspectedCode == KeyText(view) &&
           Sha256Hex(BuildAuthentication(view).View()) == state.FInspectedAuthentication;
}

bool ServerPanelUp(const TSetupState& state, const TSetupView& view) {
    return AccessConfirmed(state, view) && state.FNeedsServerPreparation && !state.FComputerReady;
}

bool MaintenanceRetryShown(const TSetupState& state, const TSetupView& view) {
    return state.FMaintenanceRetry && KeyText(view).empty();
}

// The retry caption wins while no key is typed. A confirmed login shows the stored install action
// or the default for the mode. A resolved key shows the login caption, and anything else shows
// next.
std::string MainButtonCaption(const TSetupState& state, const TSetupView& view) {
    if (MaintenanceRetryShown(state, view)) return std::string(texts::kButtonMaintenanceRetry);
    if (AccessConfirmed(state, view)) {
        if (!state.FInstallAction.empty()) return state.FInstallAction;
        return std::string(view.mode == 1 ? texts::kButtonInstallPrograms : texts::kButtonInstallServer);
    }
    if (!state.FResolvedCode.empty()) return std::string(texts::kButtonLogin);
    return std::string(texts::kButtonNext);
}

void RefreshView(const TSetupState& state, TSetupView& view) {
    const bool confirmed = AccessConfirmed(state, view);
    // This is the same test as ServerPanelUp; while the panel is up, the key, memo and login
    // controls are hidden.
    const bool panel = confirmed && state.FNeedsServerPreparation && !state.FComputerReady;
    const bool running = state.FInstallationRunning;
    const bool idle = Idle(state);
    const bool station = view.mode == 1;

    view.releaseValue.visible = view.introChannelLabel.visible = !state.FReleaseVersion.empty();
    const bool resolved = !state.FResolvedCode.empty();
    view.authLogin.visible = view.authLoginLabel.visible = resolved;
    view.authSecret.visible = view.authSecretLabel.visible = resolved;
    view.revealCredentials.visible = resolved;

    view.serverChoice.visible = view.serverContinue.visible = panel;
    view.serverContinueDefault = panel;
    view.code.visible = view.codeLabel.visible = !panel;
    view.resultMemo.visible = view.copyMemoButton.visible = view.accessStatus.visible = !panel;
    view.authGroup.visible = !panel && !running;
    view.installButton.visible = !panel && !running && !state.FInstallationFinished && !state.FUpgradePending;
    view.recoverCheck.visible = !panel && view.recoverCheck.enabled;
    // In server mode (any mode other than 1), the program list stays hidden until the core is
    // installed.
    view.programs.visible = !panel && confirmed && !(!station && !state.FCoreInstalled) && !state.FRestorePending;
    view.onyxButton.visible = !panel && confirmed && state.FOnyxAllowed && (state.FCoreInstalled || station);
    view.onyxUpdateButton.visible = !panel && !state.FOnyxUpdateOffer.empty();
    view.onyxUpdateButton.enabled = idle && !state.FUpgradePending && !state.FRestorePending;
    view.upgradeButton.visible = !panel && confirmed && state.FCoreInstalled && !state.FUpgradeVersion.empty() && idle &&
                                 !state.FRestorePending;
    view.returnButton.visible = !panel && confirmed && state.FCoreInstalled &&
                                (state.FReturnAvailable || state.FRestorePending) && idle;

    view.upgradeButton.caption = UpgradeCaption(state);
    view.returnButton.caption = std::string(state.FRestorePending ? texts::kReturnResume : texts::kReturnStart);
    view.programs.enabled = view.onyxButton.enabled = !running && !state.FUpgradePending;
    // While an inspection runs, the caption is left alone, so the wait caption set when the step
    // started stays on the button.
    if (!state.FInspecting) view.installButton.caption = MainButtonCaption(state, view);

    if (running) {
        SetHeading(view, texts::kInstallationRunning, texts::kNoticeRunning);
    } else if (MaintenanceRetryShown(state, view) && !state.FInspecting) {
        // The login stays beside the retry: a started upgrade or restore of
        // the school resumes only after a login.
        SetHeading(view, texts::kHeadingMaintenanceRetry, texts::kNoticeMaintenanceRetryOrLogin);
        view.upgradeButton.visible = false;
        view.installButton.visible = view.installButton.enabled = true;
    } else if (state.FInstallationFinished) {
        SetHeading(view, texts::kHeadingFinished, state.FSchoolName);
    } else if (confirmed) {
        SetHeading(view,
                   panel     ? texts::kHeadingPrepareServer
                   : station ? texts::kHeadingInstallPrograms
                             : texts::kHeadingSchoolInstall,
                   state.FSchoolName);
    } else {
        SetHeading(view, texts::kHeadingLogin, resolved ? texts::kNoticeKeyResolved : texts::kNoticeEnterKey);
    }
}

// Example: at 144 dpi the threshold is MulDiv(1050, 144, 96) = 1575 pixels.
bool LeftColumnShown(int clientWidth, int dpi) { return clientWidth >= MulDiv(kLeftColumnMinWidth, dpi, 96); }

}  // namespace korvane
