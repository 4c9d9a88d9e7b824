/*
 * Sets up the school side of the WireGuard tunnel. It checks the system's tools, reads or creates
 * the machine-protected server key and writes the protected tunnel configuration once. It then
 * puts a root-owned copy of the installer in place, registers it as an automatic service and waits
 * until the central health endpoint answers through the tunnel. State files are placed by
 * WriteSetupWgAtomic, whose no-replace rename lets a file placed first by another writer stand;
 * the next round of ReadOrCreateKey or WriteConfigOnce then reads that file. InstallSetupWireGuard
 * checks routes and key identity before it touches the service. GetSetupRoute only reads routes
 * and probes until its deadline.
 */
#include "modules/WireGuard/KorvaneWireGuard.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/SecretText.h"
#include "common/Utf.h"
#include "net/uSrvTunnel.h"
#include "platform/Dpapi.h"
#include "platform/Elevation.h"
#include "platform/StreamFile.h"
#include "platform/Files.h"
#include "platform/PackageFiles.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/Routes.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Read limit for the key and configuration state files.
constexpr std::uintmax_t kStateFileLimit = 64 * 1024;
// Output limit given to ReadOutput for each tool call.
constexpr std::size_t kToolOutputLimit = 64 * 1024;
constexpr std::size_t kHealthBodyBytes = 4 * net::kHealthAnswerLimit;  // room to count 2,048 characters
// After Start, the service status is polled every 250 ms for up to this long.
constexpr auto kServiceStartWait = 15s;
// In TunnelFailure's diagnosis, a handshake no older than this counts as current.
constexpr auto kHandshakeFresh = std::chrono::seconds(180);

// Used when a stored configuration cannot be unwrapped here, was written for something else,
// differs from the one this run would write, or could not be placed in two rounds.
const char* const kForeignIdentity = "Istniejacy tunel nalezy do innej tozsamosci. Nie zmieniono go.";

// Siblings "<name>.<32 hex>.tmp" that a killed run left between writing and
// renaming: nothing else in the state folder bears that name, and only one
// installation runs at a time.
void RemoveStaleSiblings(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".";
    std::error_code ec;
    // A folder that cannot be listed, or an error during listing, just ends the cleanup; nothing
    // is thrown.
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name must be exactly the prefix, 32 characters and ".tmp". For a file named "k" that
        // is 2 + 32 + 4 = 38 characters.
        if (name.size() != prefix.size() + 32 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const std::string_view hex = std::string_view(name).substr(prefix.size(), 32);
        // Only lowercase hex counts, the form HexLower gives to the 16 random bytes; other
        // characters in that place keep the file.
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);  // a link goes itself; nothing is followed
    }
}

// Write-SetupWgAtomic: an exclusive sibling, synced, renamed without
// replacing. False when the path already exists; the sibling never stays.
bool WriteSetupWgAtomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
    RemoveStaleSiblings(path);
    std::array<std::uint8_t, 16> random{};
    platform::RandomBytes(random);
    // 16 random bytes give the 32 hex characters that RemoveStaleSiblings looks for.
    const fs::path temporary = path.string() + "." + HexLower(random) + ".tmp";
    bool placed = false;
    try {
        // The file is created exclusively with mode 0600, so the blob is never readable more
        // widely. An existing name makes this throw instead of overwriting.
        if (!platform::CreateFileExclusive(
                temporary, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600))
            throw SetupError("Nie utworzono pliku tymczasowego " + temporary.string() + ".");
        // If the rename places nothing, the removal below deletes the sibling. After a successful
        // rename that removal has nothing left to delete.
        placed = platform::RenameNoReplace(temporary, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return placed;
}

std::optional<Bytes> ReadStateFile(const fs::path& path) {
    auto content = platform::ReadFileLimited(path, kStateFileLimit);
    if (!content) return std::nullopt;
    Bytes bytes(content->begin(), content->end());
    // The bytes are copied out and the read buffer is cleansed.
    Cleanse(*content);
    return bytes;
}

SecretText Unprotect(const Bytes& blob, std::string* description) { return platform::DpapiUnprotect(blob, description); }

// The server's private key: the stored one, or a new one stored once.
SecretText ReadOrCreateKey(KorvaneEngine& engine, const KorvaneWgTools& tools, const fs::path& state) {
    const fs::path path = state / kKorvaneWgKeyFile;
    // Two rounds: if another writer stores a key between this round's read and write, the second
    // round reads and returns that key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto blob = ReadStateFile(path)) {
            SecretText key = Unprotect(*blob, nullptr);
            // Registered with the log as a secret before the check that may throw.
            AddKorvaneSetupSecret(engine.log, key.View());
            AssertWgKey(key.View());
            return key;
        }
        // wg genkey prints a new private key, which InvokeWgTool returns trimmed.
        SecretText key(InvokeWgTool(tools.wg, {"genkey"}));
        AddKorvaneSetupSecret(engine.log, key.View());
        AssertWgKey(key.View());
        // The description is empty: unlike the configuration, the key blob is not tied to the
        // tunnel name. It is protected in machine scope rather than for a user.
        const Bytes blob = platform::DpapiProtect(key, "", platform::DpapiScope::LocalMachine);
        if (WriteSetupWgAtomic(path, blob)) return key;
        // Another writer stored its key first: that one is the identity.
    }
    // Reached only when neither round read a key or placed one.
    throw SetupError("Nie odczytano klucza WireGuard " + path.string() + ".");
}

std::string PublicKeyOf(const KorvaneWgTools& tools, const SecretText& privateKey) {
    // wg pubkey reads the private key as one line on standard input; the copy with the newline
    // also stays in SecretText.
    const SecretText input(std::string(privateKey.View()) + "\n");
    std::string publicKey = InvokeWgTool(tools.wg, {"pubkey"}, input.View());
    // The derived public key goes through the same shape check as a private key.
    AssertWgKey(publicKey);
    return publicKey;
}

fs::path ConfigPath(const fs::path& state) { return state / kKorvaneWgConfigFile; }

// The tunnel service runs exactly our copy of the installer with this
// configuration file.
bool ServicePointsAt(const KorvaneEngine& engine, const platform::ServiceConfig& service, const fs::path& config) {
    // The command line must split into exactly three parts: the program, the switch and the config
    // path, as ServiceCommand builds it. The paths are compared as paths, not as text.
    const auto args = platform::SplitWindowsCommandLine(service.binaryPath);
    return args.size() == 3 && fs::path(args[0]) == KorvaneWgServiceProgram(engine) &&
           args[1] == kKorvaneWgServiceSwitch && fs::path(args[2]) == config;
}

// Brings root's copy of the installer up to the installer of this run: a
// fresh sibling copied from it, checked by hash against the running program
// (the name the person started may already lead to another file), then
// renamed over the copy. An equal copy stays as it is.
fs::path EnsureTunnelProgram(const KorvaneEngine& engine) {
    const fs::path target = KorvaneWgServiceProgram(engine);
    const fs::path source = engine.paths.installer;
    // The running program whatever its name leads to now; a test driving the
    // engine in-process names another installer, which is taken as it is.
    std::error_code ec;
    // An error from equivalent leaves running false, so the source is then hashed as a regular
    // file instead.
    const bool running = fs::equivalent(source, platform::SelfExecutable(), ec);
    std::string expected;
    if (running) {
        // /proc/self/exe is the file this process was loaded from, even if the started path now
        // leads elsewhere.
        expected = Sha256FileHex("/proc/self/exe");
    } else if (const auto digest = platform::DigestRegularFile(source)) {
        expected = digest->sha256;
    }
    const fs::path folder = target.parent_path();
    platform::CreateDirectoriesNoLinks(folder, 0755);
    // Checked only when running as administrator: the service runs this copy as LocalSystem, so no
    // other user may be able to change its folder.
    if (platform::IsAdministrator() && !platform::OnlyRootCanChange(folder)) {
        throw SetupError("Katalog programu uslugi tunelu " + folder.string() + " moze zmienic inny uzytkownik.");
    }
    // A copy that a killed run left half-made ("<name>.<random>.new") goes.
    const std::string leftover = target.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Only regular files, not links, named "<name>.….new" are removed.
        if (name.starts_with(leftover) && name.ends_with(".new") && entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
            fs::remove(entry.path(), ec);
        }
    }
    // A copy that already has the expected hash stays untouched, so reruns do not rewrite the
    // service's program.
    if (const auto digest = platform::DigestRegularFile(target); digest && digest->sha256 == expected) return target;
    std::array<std::uint8_t, 16> random{};
    platform::RandomBytes(random);
    const fs::path sibling = target.string() + "." + HexLower(random) + ".new";
    try {
        // The hash is of the bytes written to the sibling. For the running program it must equal
        // the /proc/self/exe hash; otherwise the source changed during the copy. Another source is
        // not compared.
        const std::string copied = HexLower(platform::CopyFileHashed(source, sibling));
        if (running && copied != expected) {
            throw SetupError("Plik instalatora " + source.string() +
                             " zmienil sie podczas kopiowania dla uslugi tunelu. Uruchom instalator ponownie.");
        }
        // rwxr-xr-x: everyone may run the copy, and only its owner may change it.
        fs::permissions(sibling, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                        ec);
        if (ec) throw SetupError("Nie ustawiono praw kopii instalatora " + sibling.string() + ".");
        // Synced before the rename, so the target name never leads to bytes that are not yet
        // written out.
        platform::SyncFileSystem(sibling);
        // fs::rename replaces the old copy in one step.
        fs::rename(sibling, target, ec);
        if (ec) throw SetupError("Nie umieszczono kopii instalatora w " + target.string() + ": " + ec.message());
    } catch (...) {
        // On any failure the sibling goes, and the old target stays in place.
        fs::remove(sibling, ec);
        throw;
    }
    return target;
}

platform::ServiceManager& Services(KorvaneEngine& engine) {
    return platform::RequireService(engine.services.serviceManager, "uslug");
}

// Both paths are quoted, so each must be absolute and free of quote characters for ServicePointsAt
// to split the command back into exactly three parts.
std::string ServiceCommand(const fs::path& installer, const fs::path& config) {
    for (const auto& path : {installer, config}) {
        if (!path.is_absolute() || path.string().find('"') != std::string::npos)
            throw SetupError("Nieprawidlowa sciezka uslugi tunelu: " + path.string() + ".");
    }
    // For example "\"/opt/KorvaneSETUP/KorvaneSETUP.exe\" --wireguard-tunnel-service
    // \"/var/lib/k/KorvaneSchool.conf.dpapi\"".
    return "\"" + installer.string() + "\" " + kKorvaneWgServiceSwitch + " \"" + config.string() + "\"";
}

void WriteConfigOnce(const fs::path& path, const SecretText& text) {
    // An existing configuration is never replaced. It must unwrap, carry the tunnel name and equal
    // the new text exactly, or the run stops. The second round covers a file that another writer
    // placed in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto blob = ReadStateFile(path)) {
            std::string description;
            SecretText existing;
            try {
                existing = Unprotect(*blob, &description);
            } catch (const SetupError&) {
                throw SetupError(kForeignIdentity);  // not readable here: not ours to replace
            }
            if (description != kKorvaneWgTunnel || !existing.Equals(text.View())) throw SetupError(kForeignIdentity);
            return;
        }
        // The tunnel name becomes the DPAPI description, which ReadConfig in the tunnel service
        // requires.
        const Bytes blob = platform::DpapiProtect(text, kKorvaneWgTunnel, platform::DpapiScope::LocalMachine);
        if (WriteSetupWgAtomic(path, blob)) return;
    }
    throw SetupError(kForeignIdentity);
}

// The local tunnel address the kernel uses for the central address: on the
// tunnel's interface, in 10.50., equal to the expected one when given;
// exactly one such address, else none.
std::optional<std::string> LocalTunnelAddress(std::string_view expected) {
    const auto route = platform::FindIpv4Route(kKorvaneWgVpsAddress);
    // The kernel's route to the central address must leave through the tunnel interface; a route
    // through any other interface gives nothing.
    if (!route || route->interfaceAlias != kKorvaneWgTunnel) return std::nullopt;
    std::vector<std::string> candidates;
    // A route with a source address gives only that address. Without one, every IPv4 address on
    // the interface is a candidate.
    const auto addresses = route->sourceAddress.empty() ? platform::InterfaceIpv4Addresses(kKorvaneWgTunnel)
                                                        : std::vector<std::string>{route->sourceAddress};
    for (const auto& address : addresses) {
        if (address.rfind("10.50.", 0) == 0 && (expected.empty() || address == expected))
            candidates.push_back(address);
    }
    if (candidates.size() != 1) return std::nullopt;
    return candidates.front();
}

// Confirmed ends the wait, Refused stops the setup, and TimedOut and Transient are retried.
enum class ProbeOutcome { Confirmed, TimedOut, Transient, Refused };

struct Probe {
    ProbeOutcome outcome;
    std::string message;
};

Probe ProbeHealth(KorvaneEngine& engine, std::chrono::milliseconds timeout) {
    // Each probe uses a fresh nonce, and the answer must echo it, so an earlier or cached answer
    // cannot confirm this probe.
    const std::string nonce = net::NewTunnelNonce();
    HttpRequest request;
    request.url = std::string(net::kTunnelHealthUrl) + "?nonce=" + nonce;
    try {
        HttpResponse response = engine.network.transport.Send(request, timeout);
        const int status = response.head.status;
        // These statuses may pass on their own and are retried. Any other status that is not 200
        // is a refusal that stops the setup.
        if (status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
            return {ProbeOutcome::Transient,
                    "Punkt kontrolny VPS chwilowo niedostepny (HTTP " + std::to_string(status) + ")."};
        if (status != 200)
            return {ProbeOutcome::Refused, "Punkt kontrolny VPS odrzucil kontrole (HTTP " + std::to_string(status) +
                                               "). Wymaga poprawy na serwerze centralnym KORVANE."};
        // The body is read up to four times the character limit, then measured in UTF-16 units
        // against the limit itself.
        const auto body = ReadKorvaneBody(*response.body, kHealthBodyBytes, timeout, engine.clock);
        if (!body || Utf16Length(*body) > net::kHealthAnswerLimit)
            return {ProbeOutcome::Refused, "Nieprawidlowa odpowiedz punktu kontrolnego VPS."};
        const auto answer = TryParseJson(*body);
        if (!answer) return {ProbeOutcome::Refused, "Punkt kontrolny VPS nie zwrocil poprawnej odpowiedzi JSON."};
        // Confirmation needs an object with ok true, the exact service name and this probe's
        // nonce; anything else is a refusal.
        if (!answer->is_object() || !JsonIsTrue(*answer, "ok") || !answer->contains("service") ||
            !(*answer)["service"].is_string() || (*answer)["service"] != "korvane-wg-health-v1" ||
            !answer->contains("nonce") || !(*answer)["nonce"].is_string() || (*answer)["nonce"] != nonce)
            return {ProbeOutcome::Refused,
                    "Odpowiedz VPS nie potwierdza tej proby polaczenia. Instalacja zostala bezpiecznie zatrzymana."};
        return {ProbeOutcome::Confirmed, {}};
    } catch (const EKorvaneTransferInterrupted& error) {
        return {ProbeOutcome::TimedOut, error.what()};
    } catch (const SetupError& error) {
        return {ProbeOutcome::Transient, error.what()};
    }
}

// Get-SetupTunnelFailure: why the tunnel did not confirm, from what is known.
std::string TunnelFailure(KorvaneEngine& engine, bool haveAddress, const KorvaneWgRouteOptions& options) {
    if (!haveAddress) return "Windows nie udostepnil przypisanej trasy przez KorvaneSchool.";
    // The handshake diagnosis needs both the wg path and the expected public key; without them
    // only the general message below is given.
    if (!options.wgExe.empty() && !options.expectedPublicKey.empty()) {
        try {
            // Only the handshake times are read, never the configuration.
            const std::string table =
                InvokeWgTool(options.wgExe, {"show", kKorvaneWgTunnel, "latest-handshakes"}, {}, 3000ms);
            std::istringstream lines(table);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string key;
                long long seconds = -1;
                std::string extra;
                // Only lines with exactly two fields whose key is the expected public key count.
                // For example, "<key> 0" is read, and a line with a third field is skipped.
                if (!(fields >> key >> seconds) || (fields >> extra) || key != options.expectedPublicKey) continue;
                // wg reports 0 for a peer with no handshake yet.
                if (seconds == 0)
                    return "WireGuard nie nawiazal jeszcze polaczenia z VPS. Uruchomiona usluga nie oznacza "
                           "dzialajacego tunelu.";
                const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                    engine.clock.Now().utc.time_since_epoch());
                // Both values are seconds since the epoch. With now at 1000 and a handshake at 900
                // the age is 100 s, which is fresh, so only the health endpoint failed.
                if (now - std::chrono::seconds(seconds) <= kHandshakeFresh)
                    return "WireGuard nawiazal polaczenie z VPS, lecz punkt kontrolny 10.50.0.1:8788 nie potwierdzil "
                           "gotowosci.";
                return "WireGuard nie potwierdzil aktualnego polaczenia z VPS; ostatnie zestawienie tunelu jest "
                       "nieaktualne.";
            }
        } catch (const std::exception&) {
            // The diagnosis is a courtesy; its failure changes nothing.
        }
    }
    // Reached when there is an address but no matching handshake line, no tool options were given,
    // or the tool call failed.
    return "Przypisana trasa istnieje, ale VPS nie potwierdzil odpowiedzi przez tunel.";
}

}  // namespace

KorvaneWgTools GetWgTools(const KorvaneWgToolSource& source) {
    std::vector<std::string> missing;
    std::error_code ec;
    // Both tools are checked before the error, so the message names every missing package at once,
    // for example "wireguard-tools wireguard-go".
    if (!fs::exists(source.wg, ec)) missing.push_back(source.wgPackage);
    if (!fs::exists(source.exe, ec)) missing.push_back(source.exePackage);
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : " ") + name;
        throw SetupError("Brak narzedzi WireGuard systemu operacyjnego. Zainstaluj pakiety: " + names +
                         " (apt-get install " + names + ") i ponow instalacje.");
    }
    // Files that are present must also be unchanged against their package's record in the package
    // database.
    if (!platform::IsUnchangedPackageFile(source.wg, source.wgPackage, source.packageDatabase) ||
        !platform::IsUnchangedPackageFile(source.exe, source.exePackage, source.packageDatabase))
        throw SetupError("Nie potwierdzono podpisu narzedzi WireGuard.");
    return {source.exe, source.wg};
}

std::string InvokeWgTool(const fs::path& exe, const std::vector<std::string>& arguments, std::string_view inputText,
                         std::chrono::milliseconds timeout) {
    platform::ProcessStart start;
    start.program = exe;
    start.args = arguments;
    start.pipeStdin = true;
    start.pipeStdout = true;
    start.pipeStderr = true;
    platform::Process process = platform::Process::Start(start);
    if (!inputText.empty()) process.WriteStdin(inputText);  // a tool that reads nothing may close it first
    // Closing standard input tells a tool such as wg pubkey that its input is complete.
    process.CloseStdin();
    platform::ProcessOutput output = process.ReadOutput(kToolOutputLimit, timeout);
    // The exit is waited for only when the output was read to the end. A cut-off read and an exit
    // that comes too late both end as a timeout after the process is terminated.
    std::optional<int> code = output.complete ? process.Wait(timeout) : std::nullopt;
    if (!code) {
        process.Terminate(-1);
        // The output may hold a key, so it is cleansed on every path, success included.
        Cleanse(output.out);
        throw SetupError("Przekroczono czas operacji WireGuard.");
    }
    if (*code != 0) {
        Cleanse(output.out);
        throw SetupError("Operacja WireGuard nie powiodla sie (kod " + std::to_string(*code) + ").");
    }
    std::string result(Trim(output.out));
    Cleanse(output.out);
    return result;
}

fs::path KorvaneWgServiceProgram(const KorvaneEngine& engine) {
    return engine.folders.programFiles / "KorvaneSETUP" / "KorvaneSETUP.exe";
}

std::string NewSetupWireGuardKey(KorvaneEngine& engine, const KorvaneWgTools& tools, const fs::path& state) {
    // Only the public half is returned; the private key stays in this function's SecretText.
    const SecretText key = ReadOrCreateKey(engine, tools, state);
    return PublicKeyOf(tools, key);
}

void TestSetupWgNetwork(KorvaneEngine& engine, const fs::path& state, const std::optional<KorvaneWgPeer>& peer) {
    std::string owned;
    if (const auto service = Services(engine).Query(kKorvaneWgService)) {
        if (!ServicePointsAt(engine, *service, ConfigPath(state)))
            throw SetupError("Istniejacy tunel KorvaneSchool nalezy do innej instalacji.");
        // An existing service that points at this installation's configuration makes the tunnel's
        // interface the owned alias for the route check.
        owned = kKorvaneWgTunnel;
    }
    AssertSetupWgRoutes(peer, platform::Ipv4Routes(), owned);
}

void InstallSetupWireGuard(KorvaneEngine& engine, const KorvaneWgTools& tools, const fs::path& state,
                           const KorvaneWgPeer& peer, std::string_view expectedPublicKey) {
    // Routes and any existing service are checked before a key or a configuration is written.
    TestSetupWgNetwork(engine, state, peer);
    {
        const SecretText key = ReadOrCreateKey(engine, tools, state);
        // The stored key must give the public key the caller expects; a mismatch stops the run
        // before the configuration is written.
        if (PublicKeyOf(tools, key) != expectedPublicKey) throw SetupError("Niezgodna lokalna tozsamosc WireGuard.");
        // The key's scope ends with this block, so the private key is not held during the service
        // steps.
        WriteConfigOnce(ConfigPath(state), GetSetupWgConfig(key.View(), peer));
    }

    platform::ServiceManager& services = Services(engine);
    // Also when the service exists: an installer that updated itself brings its copy along.
    const fs::path program = EnsureTunnelProgram(engine);
    if (const auto service = services.Query(kKorvaneWgService)) {
        if (!ServicePointsAt(engine, *service, ConfigPath(state)))
            throw SetupError("Zachowano obca usluge WireGuard KorvaneSchool.");
        // An existing service that matches is kept; only its start type is set to automatic when
        // it differs.
        if (service->startType != platform::ServiceStartType::Automatic)
            services.SetStartType(kKorvaneWgService, platform::ServiceStartType::Automatic);
    } else {
        platform::ServiceConfig config;
        config.name = kKorvaneWgService;
        config.binaryPath = ServiceCommand(program, ConfigPath(state));
        config.displayName = "WireGuard Tunnel: KorvaneSchool";
        config.startType = platform::ServiceStartType::Automatic;
        config.account = "LocalSystem";
        // A tunnel that crashed comes back by itself.
        config.failureRestartMs = kKorvaneServiceRestartMs;
        // The service finds the machine key where this installation keeps it.
        if (!engine.folders.systemRoot.empty())
            config.environment.emplace_back("KORVANE_SYSTEM_ROOT", engine.folders.systemRoot.string());
        services.Create(config);
    }

    // Started in both branches; the loop then checks for Running every 250 ms until the 15 s
    // limit.
    services.Start(kKorvaneWgService);
    const auto started = engine.clock.Ticks();
    while (services.Status(kKorvaneWgService).state != platform::ServiceState::Running) {
        if (engine.clock.Ticks() - started >= kServiceStartWait)
            throw SetupError("Usluga WireGuard KorvaneSchool nie uruchomila sie w ciagu 15 s. Szczegoly sa w "
                             "dzienniku uslugi: " +
                             services.LogHint(kKorvaneWgService));
        engine.clock.Pause(250ms);
    }
}

KorvaneWgRoute GetSetupRoute(KorvaneEngine& engine, const KorvaneWgRouteOptions& options) {
    // A wait outside 1 to 120 seconds is refused before any lookup.
    if (options.waitSeconds < 1 || options.waitSeconds > 120)
        throw SetupError("Czas oczekiwania na tunel musi wynosic od 1 do 120 s.");
    const auto wait = std::chrono::seconds(options.waitSeconds);
    const auto started = engine.clock.Ticks();
    const auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(engine.clock.Ticks() - started);
    };
    // Tests pass their own lookup; otherwise the kernel's route is read.
    const auto localAddress = options.localAddress ? options.localAddress : LocalTunnelAddress;
    bool haveAddress = false;
    std::string lastNote;
    for (int attempt = 1; elapsed() < wait; ++attempt) {
        std::string note;
        const auto address = localAddress(options.expectedAddress);
        haveAddress = address.has_value();
        if (address) {
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(wait - elapsed());
            // Each probe gets 10 s at most, and never more than the time left.
            const Probe probe = ProbeHealth(engine, std::min<std::chrono::milliseconds>(10s, remaining));
            switch (probe.outcome) {
                case ProbeOutcome::Confirmed:
                    // The address is looked up again, so an answer counts only if the address the
                    // probe went out on is still the tunnel's.
                    if (localAddress(options.expectedAddress) == address)
                        return {kKorvaneWgVpsAddress, *address};
                    note = "Trasa zmienila sie podczas kontroli. Oczekiwanie na przypisany tunel.";
                    break;
                // A refusal is final and is not retried.
                case ProbeOutcome::Refused: throw SetupError(probe.message);
                case ProbeOutcome::TimedOut:
                    note = "VPS jeszcze nie odpowiedzial. SETUP ponawia polaczenie automatycznie.";
                    break;
                case ProbeOutcome::Transient:
                    note = "Punkt kontrolny VPS jest chwilowo niedostepny. SETUP ponawia polaczenie automatycznie.";
                    break;
            }
        } else {
            note = "Oczekiwanie na przypisana trase WireGuard. SETUP ponowi kontrole automatycznie.";
        }
        // The route appears within moments of the tunnel service's start:
        // it is looked for again quickly and its wait logged once; a probe
        // that went out is repeated after a second.
        if (address || note != lastNote) {
            WriteKorvaneSetupLog(engine.log, options.stage, "INFO", "Proba " + std::to_string(attempt) + ": " + note,
                                 elapsed().count());
        }
        lastNote = note;
        // Without an address the loop retries every 100 ms and logs only when the note changes.
        // With an address every attempt is logged and followed by a 1 s pause.
        const auto pause = address ? 1000ms : 100ms;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait - elapsed());
        // The pause is cut to the time left, so the loop ends near the deadline.
        if (left > 0ms) engine.clock.Pause(std::min<std::chrono::milliseconds>(pause, left));
    }
    // haveAddress reflects only the last attempt.
    throw SetupError("Nie uzyskano gotowosci tunelu w ciagu " + std::to_string(options.waitSeconds) +
                     " s mimo automatycznych ponowien. " + TunnelFailure(engine, haveAddress, options) +
                     " Zachowano instalacje i klucz. Po przywroceniu polaczenia wybierz Wznow instalacje.");
}

}  // namespace korvane
