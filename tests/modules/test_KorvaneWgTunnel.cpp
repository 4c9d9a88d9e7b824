// The tunnel's tools and its wait, without a tunnel: tools found and checked
// against their packages, a tool run with its input, exit code and time-out,
// and the wait for the central health endpoint with every kind of answer on
// a clock that moves only when told, the local address given by the test.
#include "DownloadsTestSupport.h"

#include "common/Errors.h"
#include "modules/WireGuard/KorvaneWgTunnelService.h"
#include "modules/WireGuard/KorvaneWireGuard.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;

// Runs the action and returns the text of the SetupError it throws, or "(no error)" if it returns
// normally. Any other exception type escapes to gtest, so a failure of the wrong kind fails the
// test instead of being compared as a message.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no error)";
}

// Writes an `sh` script that runs `body` and returns its path. Tests use such scripts in place of
// wg, wireguard-go or any other tool.
fs::path Script(const fs::path& folder, const std::string& name, const std::string& body) {
    const fs::path path = folder / name;
    platform::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n");
    // `owner_all` replaces every permission bit, so only the owner can read, write or run the
    // script.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The first three cases show that the message lists exactly the missing tools' packages, with wg's
// package before wireguard-go's. The fourth case shows that two files that exist in a temporary
// folder are still refused, because their packages cannot be confirmed.
TEST(WgTools, MissingToolsNameTheirPackages) {
    test::TempRoot root;
    const fs::path present = Script(root.Path(), "present", "exit 0");
    const fs::path absent = root.Path() / "absent";
    struct Case {
        fs::path wg, exe;
        std::string error;
    } cases[] = {
        {absent, absent,
         "Brak narzedzi WireGuard systemu operacyjnego. Zainstaluj pakiety: wireguard-tools wireguard-go (apt-get "
         "install wireguard-tools wireguard-go) i ponow instalacje."},
        {present, absent,
         "Brak narzedzi WireGuard systemu operacyjnego. Zainstaluj pakiety: wireguard-go (apt-get install "
         "wireguard-go) i ponow instalacje."},
        {absent, present,
         "Brak narzedzi WireGuard systemu operacyjnego. Zainstaluj pakiety: wireguard-tools (apt-get install "
         "wireguard-tools) i ponow instalacje."},
        // Present, but no package of the system put them there.
        {present, present, "Nie potwierdzono podpisu narzedzi WireGuard."},
    };
    for (const auto& c : cases) {
        // Only the two paths are replaced; the package names keep their defaults.
        KorvaneWgToolSource source;
        source.wg = c.wg;
        source.exe = c.exe;
        // The two paths are printed so a failing case shows which combination it was.
        EXPECT_EQ(MessageOf([&] { GetWgTools(source); }), c.error) << c.wg << " " << c.exe;
    }
    // Each tool must come from its own package, not merely from one that owns the other.
    if (fs::exists("/usr/bin/wg") && fs::exists("/usr/bin/wireguard-go")) {
        EXPECT_NO_THROW(GetWgTools());
        KorvaneWgToolSource swapped;
        swapped.wgPackage = "wireguard-go";
        swapped.exePackage = "wireguard-tools";
        EXPECT_EQ(MessageOf([&] { GetWgTools(swapped); }), "Nie potwierdzono podpisu narzedzi WireGuard.");
    }
}

// Covers output trimming, standard input and arguments, a non-zero exit code and the time-out
// limit.
TEST(WgTools, RunsAToolWithItsInputExitCodeAndTimeOut) {
    test::TempRoot root;
    const fs::path echo = Script(root.Path(), "echo", "printf '  out put \\n\\n'; echo noise >&2");
    const fs::path cat = Script(root.Path(), "cat", "read line; echo \"got:$line:$1\"");
    const fs::path fail = Script(root.Path(), "fail", "echo partial; exit 3");
    // `exec` makes `sleep` the tool process itself, so the time-out acts on the sleeping process
    // and not on a parent shell.
    const fs::path hang = Script(root.Path(), "hang", "exec sleep 30");
    // Leading spaces and trailing newlines are trimmed: "  out put \n\n" becomes "out put". The
    // "noise" written to stderr is not part of the result.
    EXPECT_EQ(InvokeWgTool(echo, {}), "out put");
    // The third argument is fed to standard input. `read line` turns "secret\n" into "secret", and
    // `$1` is "arg", so the output is "got:secret:arg".
    EXPECT_EQ(InvokeWgTool(cat, {"arg"}, "secret\n"), "got:secret:arg");
    // Output printed before a failing exit is not returned; only exit code 3 appears in the
    // message.
    EXPECT_EQ(MessageOf([&] { InvokeWgTool(fail, {}); }), "Operacja WireGuard nie powiodla sie (kod 3).");
    // A 200 ms limit against a 30 s sleep. `{}` passes empty input.
    EXPECT_EQ(MessageOf([&] { InvokeWgTool(hang, {}, {}, 200ms); }), "Przekroczono czas operacji WireGuard.");
}

// The tunnel service takes only a configuration the engine wrote, before it
// starts anything.
TEST(WgTunnelService, RefusesEveryOtherConfiguration) {
    test::TempRoot root;
    const fs::path folder = root.Path() / "state";
    fs::create_directories(folder);
    // The accepted configuration: one interface and one peer whose AllowedIPs is only the /32 host
    // route to 10.50.0.1.
    const std::string good =
        "[Interface]\nPrivateKey = aGJlvX7ek15hnXKbxGPxhD2nn18kiZKpnGYqqY8mSNG=\nAddress = 10.50.1.7/32\n\n[Peer]\n"
        "PublicKey = c2Vjb25kIGtleSBzZWNvbmQga2V5IHNlY29uZCBrZXk=\nEndpoint = vpn.korvane.pl:51820\n"
        "AllowedIPs = 10.50.0.1/32\nPersistentKeepalive = 25\n";
    std::string routed = good;
    routed.replace(routed.find("10.50.0.1/32"), 12, "0.0.0.0/0");
    // Encrypts text with DPAPI in machine scope under the given description. The blob bytes are
    // returned as a string so they can be written as a file.
    const auto protect = [](const std::string& text, const std::string& description) {
        const Bytes blob =
            platform::DpapiProtect(SecretText::Copy(text), description, platform::DpapiScope::LocalMachine);
        return std::string(blob.begin(), blob.end());
    };
    // The shared part of the messages for a blob whose description or routed content is refused.
    const std::string refused = "nie jest konfiguracja KorvaneSchool.";
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string> content;  // none: no file
        std::string error;
    } cases[] = {
        {"no file", kKorvaneWgConfigFile, std::nullopt, "Brak konfiguracji tunelu"},
        {"another file name", "Other.conf.dpapi", protect(good, "Other"),
         "Usluga tunelu przyjmuje tylko plik KorvaneSchool.conf.dpapi."},
        {"another tunnel's description", kKorvaneWgConfigFile, protect(good, "Other"), refused},
        {"every address routed", kKorvaneWgConfigFile, protect(routed, kKorvaneWgTunnel), refused},
        {"not protected", kKorvaneWgConfigFile, good, ""},
    };
    // `fs::remove` clears the previous case's file first, so a case without content really has no
    // file.
    for (const auto& c : cases) {
        const fs::path path = folder / c.file;
        fs::remove(path);
        if (c.content) platform::WriteFileAtomic(path, *c.content);
        std::ostringstream log;
        EXPECT_EQ(RunKorvaneWgTunnelService(path, log), 1) << c.what;
        // In the "not protected" case the expected text is empty, and `find("")` returns 0. That
        // case therefore checks only the exit code and the absence of the key.
        EXPECT_NE(log.str().find(c.error), std::string::npos) << c.what << ": " << log.str();
        // This is the leading part of the PrivateKey value in `good`. It must never reach the log,
        // not even when the file is stored unprotected.
        EXPECT_EQ(log.str().find("aGVsbG8gd29ybGQ"), std::string::npos) << c.what;
    }
}

// Runs the route wait with a fake clock and a fake transport. The local address comes from the
// `addresses` queue, and `lookups` counts how often it is asked for.
class WgRoute : public testing::Test {
protected:
    WgRoute() {
        engine.services = {};
        options.waitSeconds = 3;
        options.localAddress = [this](std::string_view expected) -> std::optional<std::string> {
            ++lookups;
            std::string address = addresses.empty() ? "" : addresses.front();
            if (addresses.size() > 1) addresses.erase(addresses.begin());
            if (address.empty() || (!expected.empty() && address != expected)) return std::nullopt;
            return address;
        };
        options.expectedAddress = "10.50.1.7";
    }

    // Returns the text after the first '=' in the URL. For ".../health?nonce=abc" that is "abc".
    // Without an '=', npos + 1 wraps to 0 and the whole URL is returned.
    static std::string Nonce(const HttpRequest& request) { return request.url.substr(request.url.find('=') + 1); }

    // Builds a valid health answer that echoes the request's nonce. `change` adds one defect:
    // another service version, `ok` as the string "true" instead of a bool, a nonce of 32 'f'
    // characters, or no nonce at all.
    static FakeReply Health(const HttpRequest& request, const std::string& change = {}) {
        Json body{{"ok", true}, {"service", "korvane-wg-health-v1"}, {"nonce", Nonce(request)}};
        if (change == "service") body["service"] = "korvane-wg-health-v2";
        if (change == "ok") body["ok"] = "true";
        if (change == "nonce") body["nonce"] = std::string(32, 'f');
        if (change == "missing") body.erase("nonce");
        return {.status = 200, .body = WriteJson(body)};
    }

    // The address checks inside the action run only when GetSetupRoute returns. A thrown error
    // skips them and becomes the returned message.
    std::string Route() {
        return MessageOf([&] {
            const auto route = GetSetupRoute(engine, options);
            EXPECT_EQ(route.vps, "10.50.0.1");
            EXPECT_EQ(route.local, "10.50.1.7");
        });
    }

    test::TempRoot root;
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    // Members are initialised in declaration order, so `timing` and `transport` already exist when
    // the engine is built from them.
    KorvaneEngine engine{timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{}};
    KorvaneWgRouteOptions options;
    // The queue read by the localAddress lookup; its last entry is never removed.
    std::vector<std::string> addresses{"10.50.1.7"};
    int lookups = 0;
};

// A time-out message is kTimedOut + reason + kKept. The text says "3 s", so it matches only while
// `options.waitSeconds` is 3.
constexpr const char* kTimedOut = "Nie uzyskano gotowosci tunelu w ciagu 3 s mimo automatycznych ponowien. ";
constexpr const char* kKept = " Zachowano instalacje i klucz. Po przywroceniu polaczenia wybierz Wznow instalacje.";

TEST_F(WgRoute, ConfirmedWithTheRequestsOwnNonce) {
    transport.handler = [](const HttpRequest& request) { return Health(request); };
    EXPECT_EQ(Route(), "(no error)");
    // A single request shows that a correct first answer ends the wait. Its nonce is 32 characters
    // long, and it is sent without a pin and without a proxy.
    const auto requests = transport.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // `rfind(prefix, 0) == 0` checks that the URL starts with the prefix.
    EXPECT_EQ(requests[0].url.rfind("http://10.50.0.1:8788/tunnel/health?nonce=", 0), 0u);
    EXPECT_EQ(Nonce(requests[0]).size(), 32u);
    EXPECT_TRUE(requests[0].pin.empty());
    EXPECT_FALSE(requests[0].proxy);
    // One lookup happens before the probe and one after the answer, so the address is confirmed
    // again.
    EXPECT_EQ(lookups, 2) << "the address is looked up again after the answer";
}

// Each of these answers must end the wait after exactly one request, with no retry. The 301 case
// shows that a redirect is refused, not followed.
TEST_F(WgRoute, DefinitiveRefusalsStopAtOnce) {
    struct Case {
        std::function<FakeReply(const HttpRequest&)> reply;
        std::string error;
    } cases[] = {
        {[](const HttpRequest&) { return FakeReply{.status = 404}; },
         "Punkt kontrolny VPS odrzucil kontrole (HTTP 404). Wymaga poprawy na serwerze centralnym KORVANE."},
        {[](const HttpRequest&) { return FakeReply{.status = 301}; },
         "Punkt kontrolny VPS odrzucil kontrole (HTTP 301). Wymaga poprawy na serwerze centralnym KORVANE."},
        {[](const HttpRequest&) { return FakeReply{.status = 200, .body = std::string(2049, ' ')}; },
         "Nieprawidlowa odpowiedz punktu kontrolnego VPS."},
        {[](const HttpRequest&) { return FakeReply{.status = 200, .body = "ok"}; },
         "Punkt kontrolny VPS nie zwrocil poprawnej odpowiedzi JSON."},
        {[](const HttpRequest& r) { return Health(r, "nonce"); },
         "Odpowiedz VPS nie potwierdza tej proby polaczenia. Instalacja zostala bezpiecznie zatrzymana."},
        {[](const HttpRequest& r) { return Health(r, "missing"); },
         "Odpowiedz VPS nie potwierdza tej proby polaczenia. Instalacja zostala bezpiecznie zatrzymana."},
        {[](const HttpRequest& r) { return Health(r, "service"); },
         "Odpowiedz VPS nie potwierdza tej proby polaczenia. Instalacja zostala bezpiecznie zatrzymana."},
        {[](const HttpRequest& r) { return Health(r, "ok"); },
         "Odpowiedz VPS nie potwierdza tej proby polaczenia. Instalacja zostala bezpiecznie zatrzymana."},
    };
    for (const auto& c : cases) {
        // A fresh transport and engine per case keep each request count separate; all of them
        // share the fixture's clock.
        test::FakeTransport fresh{timing};
        fresh.handler = c.reply;
        KorvaneEngine refused{timing, fresh, platform::GetKnownFolders(), KorvaneEnginePaths{}};
        EXPECT_EQ(MessageOf([&] { GetSetupRoute(refused, options); }), c.error);
        EXPECT_EQ(fresh.Requests().size(), 1u) << c.error;
    }
    // 2,048 characters are still an answer; spaces around JSON are fine.
    transport.handler = [](const HttpRequest& request) {
        FakeReply reply = Health(request);
        // If Health's body has n characters, 2048 - n spaces are appended, making the body exactly
        // 2048.
        reply.body += std::string(2048 - reply.body.size(), ' ');
        return reply;
    };
    EXPECT_EQ(Route(), "(no error)");
}

TEST_F(WgRoute, TransientFailuresAreRetriedUntilTheTimeIsUp) {
    // The setup log is written under the temp root so the retry notes can be read back below.
    StartKorvaneSetupLog(engine.log, root.Path() / "logs");
    int calls = 0;
    transport.handler = [&](const HttpRequest& request) {
        switch (++calls) {
            case 1: return FakeReply{.status = 503};
            case 2: return FakeReply{.headerTimeout = true};
            case 3: return FakeReply{.sendFailure = std::string("Polaczenie odrzucone.")};
            default: return Health(request);
        }
    };
    // Each of these statuses is retried until the 3 s wait runs out, so at least two requests are
    // made. The reason reports that the route exists but the answer was never confirmed.
    for (int status : {408, 429, 500, 502, 504}) {
        test::FakeTransport fresh{timing};
        fresh.handler = [status](const HttpRequest&) { return FakeReply{.status = status}; };
        KorvaneEngine busy{timing, fresh, platform::GetKnownFolders(), KorvaneEnginePaths{}};
        EXPECT_EQ(MessageOf([&] { GetSetupRoute(busy, options); }),
                  std::string(kTimedOut) + "Przypisana trasa istnieje, ale VPS nie potwierdzil odpowiedzi przez tunel." +
                      kKept)
            << status;
        EXPECT_GE(fresh.Requests().size(), 2u) << status;
    }

    // 60 s leaves room on the fake clock for the three failures and the pauses between them. The
    // fourth call returns a valid answer, so `calls` ends at 4.
    options.waitSeconds = 60;
    EXPECT_EQ(Route(), "(no error)");
    EXPECT_EQ(calls, 4);
    // The log file is found through the log context and read up to 1 MiB.
    const auto log = platform::ReadFileLimited(*GetKorvaneSetupLogContext(engine.log).path, 1 << 20);
    ASSERT_TRUE(log);
    // Attempts 1 (status 503) and 3 (send failure) get the same note. Attempt 2, the header
    // time-out, gets its own note.
    for (const std::string note : {
             "Proba 1: Punkt kontrolny VPS jest chwilowo niedostepny. SETUP ponawia polaczenie automatycznie.",
             "Proba 2: VPS jeszcze nie odpowiedzial. SETUP ponawia polaczenie automatycznie.",
             "Proba 3: Punkt kontrolny VPS jest chwilowo niedostepny. SETUP ponawia polaczenie automatycznie.",
         }) {
        EXPECT_NE(log->find(note), std::string::npos) << note << "\n" << *log;
    }
    // The log must also carry this marker.
    EXPECT_NE(log->find("tunnel-http-before-database"), std::string::npos);
}

TEST_F(WgRoute, AddressMissingOrChangingIsWaitedFor) {
    transport.handler = [](const HttpRequest& request) { return Health(request); };
    addresses = {"", "", "10.50.1.7", "10.50.1.8", "10.50.1.7", "10.50.1.7"};
    options.waitSeconds = 10;
    EXPECT_EQ(Route(), "(no error)");
    EXPECT_EQ(transport.Requests().size(), 2u) << "no probe without an address";
    EXPECT_EQ(timing.Pauses(), (std::vector<std::chrono::milliseconds>{100ms, 100ms, 1000ms}))
        << "a route not there yet is looked for again quickly, a probe repeated after a second";
    // This restores 3 s so the kTimedOut text matches again.
    options.waitSeconds = 3;

    // A single "" repeats forever, so no address is ever found and no request is ever sent.
    addresses = {""};
    test::FakeTransport unused{timing};
    KorvaneEngine waiting{timing, unused, platform::GetKnownFolders(), KorvaneEnginePaths{}};
    EXPECT_EQ(MessageOf([&] { GetSetupRoute(waiting, options); }),
              std::string(kTimedOut) + "Windows nie udostepnil przypisanej trasy przez KorvaneSchool." + kKept);
    EXPECT_TRUE(unused.Requests().empty());
    // Another address than the expected one is none.
    addresses = {"10.50.1.9"};
    EXPECT_EQ(MessageOf([&] { GetSetupRoute(waiting, options); }),
              std::string(kTimedOut) + "Windows nie udostepnil przypisanej trasy przez KorvaneSchool." + kKept);

    // The allowed wait is 1 to 120 s; 0 and 121 are just outside that range.
    options.waitSeconds = 0;
    EXPECT_EQ(MessageOf([&] { GetSetupRoute(waiting, options); }), "Czas oczekiwania na tunel musi wynosic od 1 do 120 s.");
    options.waitSeconds = 121;
    EXPECT_EQ(MessageOf([&] { GetSetupRoute(waiting, options); }), "Czas oczekiwania na tunel musi wynosic od 1 do 120 s.");
}

TEST_F(WgRoute, HandshakeTimesExplainAFailedWait) {
    transport.handler = [](const HttpRequest&) { return FakeReply{.status = 503}; };
    const std::string key = "c2Vjb25kIGtleSBzZWNvbmQga2V5IHNlY29uZCBrZXk=";
    // `now` is taken from the fake clock, so offsets such as now - 60 are exact on that clock.
    const long long now = platform::UnixTime(timing);
    struct Case {
        std::string output;  // of `wg show KorvaneSchool latest-handshakes`
        std::string reason;
    } cases[] = {
        {key + "\t0",
         "WireGuard nie nawiazal jeszcze polaczenia z VPS. Uruchomiona usluga nie oznacza dzialajacego tunelu."},
        {"b3RoZXIga2V5IG90aGVyIGtleSBvdGhlciBrZXkgb3Q=\t5\n" + key + "\t" + std::to_string(now - 60),
         "WireGuard nawiazal polaczenie z VPS, lecz punkt kontrolny 10.50.0.1:8788 nie potwierdzil gotowosci."},
        {key + "\t" + std::to_string(now - 3600),
         "WireGuard nie potwierdzil aktualnego polaczenia z VPS; ostatnie zestawienie tunelu jest nieaktualne."},
        {"b3RoZXIga2V5IG90aGVyIGtleSBvdGhlciBrZXkgb3Q=\t0",
         "Przypisana trasa istnieje, ale VPS nie potwierdzil odpowiedzi przez tunel."},
        {key + "\t0\textra", "Przypisana trasa istnieje, ale VPS nie potwierdzil odpowiedzi przez tunel."},
    };
    for (const auto& c : cases) {
        platform::WriteFileAtomic(root.Path() / "handshakes", c.output + "\n");
        // The script prints the file only when called with exactly these arguments; any other call
        // exits 9.
        options.wgExe = Script(root.Path(), "wg",
                               "[ \"$*\" = 'show KorvaneSchool latest-handshakes' ] || exit 9; cat '" +
                                   (root.Path() / "handshakes").string() + "'");
        options.expectedPublicKey = key;
        EXPECT_EQ(MessageOf([&] { GetSetupRoute(engine, options); }), std::string(kTimedOut) + c.reason + kKept)
            << c.output;
    }
    // A diagnosis that fails changes nothing.
    options.wgExe = Script(root.Path(), "wg", "exit 1");
    EXPECT_EQ(MessageOf([&] { GetSetupRoute(engine, options); }),
              std::string(kTimedOut) + "Przypisana trasa istnieje, ale VPS nie potwierdzil odpowiedzi przez tunel." +
                  kKept);
}

}  // namespace
}  // namespace korvane
