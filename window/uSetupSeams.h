#pragma once
// What the setup window's rules reach outside themselves: the thread pool
// with its hand-over to the interface thread, the dialogs, and the backend
// calls. The Qt form supplies the real ones; tests pass recording stand-ins.
#include "platform/Clock.h"
#include "common/SecretText.h"
#include "window/uSetupAnswers.h"
#include "window/uSetupChecks.h"
#include "worker/uSetupInstallRun.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Replaces the access resolution: (key, credentials JSON or empty) -> the
// parsed answer; throws with the message to show.
using TSetupAccessRunner = std::function<TAccessAnswer(const SecretText& key, const SecretText& credentials)>;
// Replaces the installer update check for a channel; throws like UpdateInstaller.
using TSetupUpdateRunner = std::function<TInstallerUpdate(const std::string& channel)>;
using TTunnelProbe = net::TTunnelProbe;

class TSetupTasks {
public:
    virtual ~TSetupTasks() = default;
    // Runs `work` on a thread of the pool.
    virtual void Run(std::function<void()> work) = 0;
    // Called from the pool: runs `apply` on the interface thread and waits for it.
    virtual void Sync(std::function<void()> apply) = 0;
};

enum class TAnswer { Yes, No, Cancel };

class TSetupPrompts {
public:
    virtual ~TSetupPrompts() = default;
    // A question box (Yes/No, or Yes/No/Cancel with `withCancel`).
    virtual TAnswer Ask(const std::string& text, bool withCancel, TAnswer defaultAnswer) = 0;
    // The upgrade approval dialog; may change `authentication`; false when declined.
    virtual bool ApproveUpgrade(const std::string& schoolName, const std::string& rspo, SecretText& authentication,
                                bool restore) = 0;
    // The worker asks to close running programs: a warning box, Yes/No, No by default.
    virtual bool ClosePrograms(const std::string& message) = 0;
    // The database password dialog; empty when cancelled.
    virtual SecretText DatabasePassword(const std::string& message) = 0;
    // The restore dialog for a returned point; the selection, or nothing.
    virtual std::optional<std::string> ChooseRestore(const std::string& returnInfo) = 0;
    // The tablets window.
    virtual void OpenOnyx() = 0;
    virtual void CopyToClipboard(const std::string& text) = 0;
    // Ends the application (a newer installer took over).
    virtual void Terminate() = 0;
};

// Starts a program the way the shell "open" verb would; false when it failed.
using TProgramLauncher = std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)>;

struct TSetupBackend {
    TSetupAccessRunner resolveAccess;  // ResolveAccess / ResolveSchoolKey
    TSetupUpdateRunner updateInstaller;
    std::function<TCheckResult(const std::string& channel, const ReleaseCheck& probe)> checkComputer;
    std::function<TCheckResult(const TTunnelProbe& probe)> checkTunnel;
    using Runner = std::function<InstallAnswer(const InstallationRequest& request, const InstallationCallbacks& callbacks)>;
    Runner runInstallation;
    std::function<bool()> salReceiptExists;
    // Login and password of the developer login file, when it has both.
    std::function<std::optional<std::pair<std::string, SecretText>>()> developerLogin;
    std::function<bool(const std::filesystem::path&)> fileExists;
    // Whether this computer's SAL station already has its name.
    std::function<bool()> salStationNamed;
    TProgramLauncher launch;
    std::function<std::filesystem::path()> startupLogPath;
    std::function<void(std::string_view stage, std::string_view detail)> writeStartupLog;
    platform::Clock* clock = nullptr;  // the window's clock; none: time stands still
    std::string platformAddress;          // the school panel's web address
};

// The real backend of this build.
TSetupBackend DefaultSetupBackend();

}  // namespace korvane
