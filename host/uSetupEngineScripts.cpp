#include "host/uSetupEngineScripts.h"

#include "backend/uSetupAnswer.h"
#include "backend/uSetupProtect.h"
#include "backend/uTextLog.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/Downloads/KorvaneReleaseTrust.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/LogFolder.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "platform/Services.h"
#include "platform/SystemInfo.h"
#include "host/uSetupEngineDispatch.h"

#include <optional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kRequestLimit = 16 * 1024 * 1024;

// major.minor.release of the installer, passed to the operations as the
// version the release must match.
std::string ExpectedVersion(const fs::path& installer) {
    auto block = platform::ReadVersionBlock(installer);
    if (!block) return {};
    return std::to_string(block->Major()) + "." + std::to_string(block->Minor()) + "." +
           std::to_string(block->Release());
}

Failure FailureOf(const std::exception& error, const std::string& retryState) {
    Failure failure{error.what(), retryState, {}};
    if (auto* setup = dynamic_cast<const SetupError*>(&error)) {
        const Json& data = setup->Data();
        if (auto it = data.find("setup_retry"); it != data.end() && it->is_string() &&
                                                !it->get<std::string>().empty()) {
            failure.retryState = it->get<std::string>();
        }
        if (auto it = data.find("api_code"); it != data.end()) {
            failure.apiCode = it->is_string() ? it->get<std::string>() : (it->is_null() ? "" : it->dump());
        }
    }
    return failure;
}

// The key and every credential value are masked in the stage log before an
// operation can write a line.
void RegisterSecrets(KorvaneEngine& engine, const Json& request) {
    // Views of the members: a copied std::string would outlive the request unwiped.
    if (auto code = request.find("code"); code != request.end() && code->is_string()) {
        AddKorvaneSetupSecret(engine.log, code->get_ref<const std::string&>());
    }
    auto auth = request.find("auth");
    if (auth == request.end() || !auth->is_object()) return;
    for (const auto& [name, value] : auth->items()) {
        if (name != "mode" && value.is_string()) AddKorvaneSetupSecret(engine.log, value.get_ref<const std::string&>());
    }
}

// The stage log of this attempt, when the operation opened one.
void AddLogContext(const KorvaneEngine& engine, InstallAnswer& answer) {
    try {
        const KorvaneSetupLogInfo info = GetKorvaneSetupLogContext(engine.log);
        if (info.path) {
            answer.logPath = info.path->string();
            answer.logRun = info.run;
        }
    } catch (...) {
        // The answer matters more than its log reference.
    }
}

// The stage log of root acting for a user goes where only root can write and
// the user can read: never into the user's folders (a later plain run could
// not append to root's file, and the user could steer where root writes).
fs::path PrepareMachineLogFolder() {
    const fs::path folder = platform::MachineLogFolder();
    platform::CreateDirectoriesNoLinks(folder, 0755);
    if (!platform::OnlyRootCanChange(folder)) {
        throw SetupError("Katalog logów " + folder.string() + " może zmienić zwykły użytkownik.");
    }
    return folder;
}

}  // namespace

int RunInstallScript(const platform::OwnedFolder& folder, const InstallDispatch& dispatch) {
    platform::Clock& clock = platform::SystemClock();
    std::string retryState = "not_started";
    InstallAnswer answer;
    WipedJson request;  // the key and the credentials
    // Declared before the engine, so the engine ends first.
    std::unique_ptr<KorvaneNativeTransport> transport;
    std::optional<KorvaneEngine> engine;
    try {
        if (platform::Is64BitOperatingSystem() && sizeof(void*) != 8) {
            throw SetupError("Instalator wymaga natywnego procesu Windows 64-bit.");
        }
        auto raw = folder.Read("request.dpapi", kRequestLimit);
        if (!raw) throw SetupError("Brak żądania instalacji: " + (folder.Path() / "request.dpapi").string());
        auto parsed = TryParseJson(UnprotectText(Trim(StripUtf8Bom(*raw))).View());
        if (parsed) request.value = std::move(*parsed);
        if (!request.value.is_object()) throw SetupError("Nieprawidłowe żądanie instalacji.");

        // Our own executable, never the request's installer_path: the
        // request is the user's input, and root would run what it names.
        const fs::path installer = platform::SelfExecutable();
        if (platform::ActsForAnotherUser()) request.value["log_directory"] = PrepareMachineLogFolder().string();
        transport = NewKorvaneHttpClient(installer, clock);
        engine.emplace(clock, *transport, platform::GetKnownFolders(),
                       KorvaneEnginePaths{installer, folder.Path(), &folder}, platform::SystemServices());
        engine->network.trust = LoadKorvaneReleaseTrust(installer, engine->folders);
        RegisterSecrets(*engine, request.value);
        SetKorvaneSetupProgressSink(engine->log,
                                    [&folder](std::string_view json) { folder.Replace("progress.json", json); });
        retryState = "unknown";
        answer.result = dispatch(*engine, request.value, ExpectedVersion(installer));
    } catch (const std::exception& error) {
        answer.result = FailureOf(error, retryState);
    }
    CleanseJson(request.value);  // before anything else is written
    if (engine) AddLogContext(*engine, answer);
    try {
        // The answer may carry secrets of the operation's result.
        const SecretText plain(WriteInstallAnswer(answer));
        // A fresh file of the user's with mode 0600, whatever stood there.
        folder.Replace("result.dpapi", ProtectText(plain.View()));
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

int RunInspectScript(const platform::OwnedFolder& folder, const Json& script) {
    constexpr std::string_view result = "result.json";
    try {
        const std::string channel = JsonString(script, "channel");
        // The update check compares the installer the window names; the
        // requests go through our own executable.
        const fs::path installer = JsonString(script, "installer_path");
        platform::Clock& clock = platform::SystemClock();
        auto transport = NewKorvaneHttpClient(platform::SelfExecutable(), clock);
        KorvaneEngine engine(clock, *transport, platform::GetKnownFolders(),
                             KorvaneEnginePaths{installer, folder.Path(), &folder}, platform::SystemServices());
        engine.network.trust = LoadKorvaneReleaseTrust(platform::SelfExecutable(), engine.folders);
        if (JsonIsTrue(script, "self_update")) {
            folder.Replace(result, WriteJson(InstallerUpdateCheck(engine, channel)));
            return 0;
        }
        folder.Replace(result, ReleaseCheckLines(engine, channel));
        return 0;
    } catch (const std::exception& error) {
        Json failure = Json::object();
        failure["error"] = error.what();
        bool updateAvailable = false;
        if (auto* setup = dynamic_cast<const SetupError*>(&error)) {
            updateAvailable = JsonIsTrue(setup->Data(), "setup_update_available");
        }
        failure["update_available"] = updateAvailable;
        try {
            folder.Replace(result, WriteJson(failure));
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace korvane
