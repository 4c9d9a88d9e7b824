// The school side of the acceptance tests, run inside the school's network
// namespace (with its own WireGuard control-socket folder); the installer
// comes first (the tunnel service's program and the HTTP transport):
//   school_helper INSTALLER register CONTEXT ROOT LAN PORTS_JSON KEY EMAIL PIN
//   school_helper INSTALLER start CONTEXT ROOT
//   school_helper INSTALLER accept CONTEXT TUNNEL_WAIT
//   school_helper INSTALLER network CONTEXT ROOT
//   school_helper INSTALLER ownership CONTEXT|- ROOT
//   school_helper INSTALLER service start|stop NAME
// The school context is the protected record of the state folder; CONTEXT
// receives a plain copy for the test to read. Results print as JSON or
// "ok"; failures print "error: " + the message and end with 1.
#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/WireGuard/KorvaneWireGuard.h"
#include "common/Encoding.h"
#include "common/Sha256.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Random.h"

#include <iostream>
#include <string>

using namespace korvane;

namespace {

namespace fs = std::filesystem;

// Reads the record that register saved in the protected state folder. If nothing is stored it
// throws SetupError, which main prints as an error with exit code 1.
KorvaneSchoolContext ReadContext() {
    auto context = ReadSetupSchoolContext(GetSetupLocations().stateFolder);
    if (!context) throw SetupError("Brak zapisanego kontekstu szkoly.");
    return std::move(*context);
}

// Serialises the context to JSON and writes it as the plain copy at the path the test passed as
// CONTEXT.
void WriteCopy(const fs::path& file, const KorvaneSchoolContext& context) {
    platform::WriteFileAtomic(file, WriteJson(KorvaneContextToJson(context).value));
}

// tunnelWait comes from the caller: 20 seconds for start, and TUNNEL_WAIT for accept. Both
// identity waits, direct and LAN, are fixed at 10 seconds.
KorvaneSchoolStartSeams Seams(int tunnelWait) {
    KorvaneSchoolStartSeams seams;
    // The reference server has no school database behind it here.
    seams.assertSchema = [](KorvaneEngine&, const fs::path&, const KorvaneSchoolContext&) {};
    seams.tunnelWaitSeconds = tunnelWait;
    seams.identityWaitSeconds = 10;
    seams.lan.identityWaitSeconds = 10;
    return seams;
}

// Runs the registration in order. It checks the ports JSON and prepares the private state folder.
// It creates the installation id, the server certificate and the WireGuard key, then redeems the
// tunnel. It saves the context, installs the tunnel and waits for its route. Any throw stops the
// sequence at that step.
void Register(KorvaneEngine& engine, char** argv) {
    const fs::path contextFile = argv[3], root = argv[4];
    const std::string lan = argv[5];
    // PORTS_JSON must parse as JSON. Its "live", "discovery" and "tls" members are read further
    // down.
    const auto ports = TryParseJson(argv[6]);
    if (!ports) throw SetupError("Nieprawidlowe porty.");
    const fs::path state = GetSetupLocations().stateFolder;
    InitializeSetupPrivate(state);

    // Groups the 32 hex digits as 8-4-4-4-12. For example, 0123456789abcdef0123456789abcdef
    // becomes 01234567-89ab-cdef-0123-456789abcdef; substr(20) takes the last 12.
    const std::string hex = NewGuid().Hex32();
    const std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20);
    // The certificate's subject name carries the installation id, and the LAN value is passed as
    // its second argument.
    const auto certificate =
        engine.services.certificates->CreateServerCertificate("KorvaneSRV-" + id, lan);
    // The DER bytes are viewed as a string so that the fingerprint is the SHA-256 of exactly the
    // certificate's DER encoding.
    const std::string der(reinterpret_cast<const char*>(certificate.der.data()), certificate.der.size());
    const Json identity = {{"installation_id", id},
                           {"thumbprint", certificate.thumbprint},
                           {"fingerprint", Sha256Hex(der)},
                           {"certificate", Base64Encode(certificate.der)}};
    const KorvaneWgTools tools = GetWgTools();
    const std::string wgPublic = NewSetupWireGuardKey(engine, tools, state);
    // The same token goes into the pending request and, later, into the saved context as a
    // SecretText.
    const std::string token = GetSetupRandom();
    const Json pending = {{"identity", identity}, {"lan", lan},   {"ports", *ports}, {"wg_public_key", wgPublic},
                          {"token", token},       {"replace", 0}};
    // argv[8] and argv[9] are EMAIL and PIN. KEY, argv[7], is handed over as a SecretText.
    const Json auth = {{"mode", "first"}, {"email", argv[8]}, {"pin", argv[9]}};
    // The context is saved only after this call succeeds. If it throws, nothing of the school
    // context is written yet.
    Json bootstrap = RequireKorvaneApiReply(InvokeKorvaneInstallationApi(
        engine.network, NewSetupTunnelRedemption(engine, SecretText::Copy(argv[7]), pending, 0, auth).value));
    // Copies the VPS tunnel address and the live and discovery ports into the bootstrap, so the
    // saved context holds them next to the server's reply.
    bootstrap["vps_tunnel_ip"] = bootstrap["wireguard"]["vps_address"];
    bootstrap["live_port"] = (*ports)["live"];
    bootstrap["discovery_port"] = (*ports)["discovery"];
    KorvaneSchoolContext context;
    context.bootstrap = bootstrap;
    context.identity = KorvaneServerIdentityFromJson(identity);
    context.wgPublicKey = wgPublic;
    context.token = SecretText(std::string(token));
    // get<int> throws if "tls" is missing or not a number. That happens before anything is saved.
    context.tlsPort = (*ports)["tls"].get<int>();
    context.root = root;
    // The protected record is what start, accept, network and ownership read back through
    // ReadContext. The copy below is only for the test.
    SaveSetupSchoolContext(state, context);
    WriteCopy(contextFile, context);

    // The peer comes from the server's "wireguard" reply. Once it is installed, GetSetupRoute
    // waits up to 60 seconds for a route to the peer's address carrying the VPS public key.
    const KorvaneWgPeer peer = KorvaneWgPeerFromJson(bootstrap["wireguard"]);
    InstallSetupWireGuard(engine, tools, state, peer, wgPublic);
    KorvaneWgRouteOptions options;
    options.expectedAddress = peer.address;
    options.wgExe = tools.wg;
    options.expectedPublicKey = peer.vpsPublicKey;
    options.waitSeconds = 60;
    GetSetupRoute(engine, options);
    std::cout << "ok\n";
}

// Each run builds a real engine on the system clock, with an HTTP client that goes through the
// installer program and the platform's system services. The command together with the exact
// argument count picks one branch.
int Run(int argc, char** argv) {
    const fs::path installer = argv[1];
    const std::string command = argv[2];
    platform::Clock& clock = platform::SystemClock();
    auto transport = NewKorvaneHttpClient(installer, clock);
    KorvaneEngine engine(clock, *transport, platform::GetKnownFolders(), KorvaneEnginePaths{.installer = installer},
                         platform::SystemServices());

    // 10 arguments are the program, INSTALLER, the command and its seven operands.
    if (command == "register" && argc == 10) {
        Register(engine, argv);
    } else if (command == "start" && argc == 5) {
        KorvaneSchoolContext context = ReadContext();
        // The context is passed as a modifiable local, and the copy for the test is written only
        // after start returns.
        const Json result = StartSetupSchool(engine, argv[4], context, Seams(20));
        WriteCopy(argv[3], context);
        std::cout << WriteJson(result) << "\n";
    } else if (command == "accept" && argc == 5) {
        // std::stoi throws on a non-numeric TUNNEL_WAIT, and main reports that as an error.
        std::cout << WriteJson(TestSetupSchoolCore(engine, ReadContext(), Seams(std::stoi(argv[4])))) << "\n";
    } else if (command == "network" && argc == 5) {
        PrepareSetupSchoolNetwork(engine, argv[4], ReadContext());
        std::cout << "ok\n";
    } else if (command == "ownership" && argc == 5) {
        const std::string file = argv[3];
        // "-" runs the ownership check with a null context. Any other value reads the stored
        // record; the given name is only compared with "-".
        const auto context = file == "-" ? std::nullopt : std::optional<KorvaneSchoolContext>(ReadContext());
        AssertSetupServiceOwnership(engine, argv[4], context ? &*context : nullptr);
        std::cout << "ok\n";
    } else if (command == "service" && argc == 5 && std::string(argv[3]) == "start") {
        engine.services.serviceManager->Start(argv[4]);
        std::cout << "ok\n";
    } else if (command == "service" && argc == 5 && std::string(argv[3]) == "stop") {
        // Stop is given 10 seconds.
        engine.services.serviceManager->Stop(argv[4], std::chrono::seconds(10));
        std::cout << "ok\n";
    } else {
        // Unknown commands and wrong argument counts print usage to standard error and exit with
        // 2.
        std::cerr << "usage: INSTALLER register|start|accept|network|ownership|service ...\n";
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With fewer than three arguments there is no installer or command, so the program exits with
    // 2 and prints nothing.
    if (argc < 3) return 2;
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        // Errors are printed to standard output, the same stream as the results, so the test reads
        // both from one place.
        std::cout << "error: " << error.what() << "\n";
        return 1;
    }
}
