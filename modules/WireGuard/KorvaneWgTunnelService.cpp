/*
 * Runs the tunnel as a foreground service process. It reads and unwraps the protected
 * configuration, resolves the tools and starts wireguard-go in the foreground. It waits until `wg
 * show` answers on the new interface, then hands the keys and peer to `wg setconf` on standard
 * input and adds the school's /32 address and the single /32 route to the central server. After
 * that the run checks once a second for a stop request or for the tunnel exiting on its own. Each
 * exit path calls EndTunnel, which does nothing when no process was started.
 */
#include "modules/WireGuard/KorvaneWgTunnelService.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "platform/Clock.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Routes.h"
#include "platform/StopSignal.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Read limit passed to ReadFileLimited for the protected configuration file.
constexpr std::uintmax_t kConfigLimit = 64 * 1024;
// How long the startup loop keeps retrying `wg show`, measured from just after the tunnel process
// starts.
constexpr auto kInterfaceWait = 10s;
// EndTunnel waits at most twice with this value, so ending a tunnel takes up to about 10 s.
constexpr auto kTunnelEndWait = 5s;

// Only an absolute path whose file name is the configuration file's name is accepted. The
// unwrapped blob must carry the tunnel name as its DPAPI description and parse back into exactly
// what GetSetupWgConfig writes; otherwise the run stops before any process starts.
KorvaneWgConfig ReadConfig(const fs::path& path) {
    // The description must name the tunnel the file is named after.
    if (path.filename() != kKorvaneWgConfigFile || !path.is_absolute())
        throw SetupError("Usluga tunelu przyjmuje tylko plik " + std::string(kKorvaneWgConfigFile) + ".");
    auto blob = platform::ReadFileLimited(path, kConfigLimit);
    // An empty result from the limited read is reported as a missing configuration, naming the
    // path.
    if (!blob) throw SetupError("Brak konfiguracji tunelu " + path.string() + ".");
    std::string description;
    // The plaintext stays in SecretText; the description is read out so that the blob can be tied
    // to this tunnel.
    const SecretText text = platform::DpapiUnprotect(Bytes(blob->begin(), blob->end()), &description);
    auto config = ParseSetupWgConfig(text.View());
    if (description != kKorvaneWgTunnel || !config)
        throw SetupError("Konfiguracja tunelu " + path.string() + " nie jest konfiguracja KorvaneSchool.");
    return std::move(*config);
}

// What `wg setconf` takes: the configuration without the address line.
// Sized once, so no reallocation leaves a copy of the key behind.
SecretText WgSetConf(const KorvaneWgConfig& config) {
    const KorvaneWgPeer& peer = config.peer;
    std::string text;
    // The 256 bytes cover the roughly 100 bytes of fixed text with room to spare, so the
    // concatenation below stays in this one buffer.
    text.reserve(256 + config.privateKey.Size() + peer.vpsPublicKey.size() + peer.endpoint.size() +
                 peer.allowedIps.size());
    for (const std::string_view part :
         {std::string_view("[Interface]\nPrivateKey = "), config.privateKey.View(),
          std::string_view("\n\n[Peer]\nPublicKey = "), std::string_view(peer.vpsPublicKey),
          std::string_view("\nEndpoint = "), std::string_view(peer.endpoint), std::string_view("\nAllowedIPs = "),
          std::string_view(peer.allowedIps), std::string_view("\nPersistentKeepalive = 25\n")}) {
        text += part;
    }
    return SecretText(std::move(text));
}

// An invalid process means nothing was started. A close is requested first. If that request went
// out and the process is still running after the wait, it is terminated with code 1. The final
// Wait gives it one more chance to exit.
void EndTunnel(platform::Process& tunnel) {
    if (!tunnel.Valid()) return;
    // The tunnel removes its interface and control socket when asked to end.
    if (tunnel.RequestClose() && !tunnel.Wait(kTunnelEndWait)) tunnel.Terminate(1);
    tunnel.Wait(kTunnelEndWait);
}

}  // namespace

int RunKorvaneWgTunnelService(const fs::path& configPath, std::ostream& log, const KorvaneWgToolSource& source) {
    platform::StopSignals stop;
    // Declared outside the try so that the handler below can end a tunnel that had already started
    // when a later step throws.
    platform::Process tunnel;
    try {
        KorvaneWgConfig config = ReadConfig(configPath);
        // The tools are resolved after the configuration, so a bad configuration fails before any
        // tool is checked.
        const KorvaneWgTools tools = GetWgTools(source);

        platform::ProcessStart start;
        start.program = tools.exe;
        // -f keeps wireguard-go in the foreground, so this process owns it and can see its exit
        // through Running().
        start.args = {"-f", kKorvaneWgTunnel};
        tunnel = platform::Process::Start(start);

        // The control socket appears once the interface exists.
        platform::Clock& clock = platform::SystemClock();
        const auto started = clock.Ticks();
        // A failing `wg show` only means the interface is not ready yet, until 10 s have passed.
        // An exited tunnel or a stop request ends the wait at once.
        while (true) {
            if (!tunnel.Running()) throw SetupError("wireguard-go zakonczyl sie przed utworzeniem interfejsu.");
            try {
                InvokeWgTool(tools.wg, {"show", kKorvaneWgTunnel, "public-key"}, {}, 3000ms);
                break;
            } catch (const SetupError&) {
                if (clock.Ticks() - started > kInterfaceWait)
                    throw SetupError("Interfejs KorvaneSchool nie powstal w ciagu 10 s.");
            }
            // A stop during startup ends with 0, like a normal stop, before any key has reached
            // the tunnel.
            if (stop.Wait(100ms)) {
                EndTunnel(tunnel);
                return 0;
            }
        }

        // The configuration goes in through /dev/stdin, so the private key never appears on a
        // command line or in a file.
        InvokeWgTool(tools.wg, {"setconf", kKorvaneWgTunnel, "/dev/stdin"}, WgSetConf(config).View());
        // Cleared as soon as the tool has the key; the rest of the run needs only the peer values.
        config.privateKey.Clear();
        platform::AddInterfaceIpv4Address(kKorvaneWgTunnel, config.peer.address, 32);
        platform::SetInterfaceUp(kKorvaneWgTunnel);
        platform::AddInterfaceIpv4Route(kKorvaneWgTunnel, config.peer.vpsAddress, 32);
        log << "Tunel KorvaneSchool dziala: " << config.peer.address << " -> " << config.peer.vpsAddress << "/32 przez "
            << config.peer.endpoint << "." << std::endl;

        // A tunnel that exits on its own throws here, which the handler turns into exit code 1.
        while (!stop.Wait(1000ms)) {
            if (!tunnel.Running()) throw SetupError("wireguard-go zakonczyl sie; tunel KorvaneSchool nie dziala.");
        }
        EndTunnel(tunnel);
        log << "Tunel KorvaneSchool zatrzymany." << std::endl;
        return 0;
    } catch (const std::exception& error) {
        // Every failure is logged by its message and returns 1. Ending the tunnel has its own try,
        // so an error from it is logged and cannot escape.
        log << error.what() << std::endl;
        try {
            EndTunnel(tunnel);
        } catch (const std::exception& ending) {
            log << ending.what() << std::endl;
        }
        return 1;
    }
}

}  // namespace korvane
