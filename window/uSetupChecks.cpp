/*
 * Produces Polish-language reports for a person: checks of the computer before installation, of
 * the tunnel to the central server and of the installer's own update, plus readiness lines for a
 * run result's `checks`. Each check takes a seams struct whose empty members fall back to the real
 * platform call, so every outside reach can be replaced. CheckComputer and CheckTunnel collect
 * lines, join them with CR LF into a TCheckResult and catch exceptions rather than throw.
 * UpdateInstaller throws instead. CheckTunnel also appends one line per call to a log that
 * AppendRotatingLog moves aside once it grows too large.
 */
#include "window/uSetupChecks.h"

#include "backend/uTextLog.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "worker/uSetupPreflight.h"
#include "worker/uSetupReleaseRun.h"

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCrLf = "\r\n";
// The size bound handed to AppendRotatingLog for the tunnel log.
constexpr std::uintmax_t kTunnelLogRotateBytes = 262144;
// The length bound handed to OneLogLine for the probe error before it reaches the report and the
// log.
constexpr std::size_t kProbeErrorLimit = 1024;

// The separator goes only between lines, so the text has no trailing CR LF and an empty list gives
// empty text.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += kCrLf;
        text += line;
    }
    return text;
}

// The drive of %ProgramFiles%: the folder itself, or the nearest folder
// above it that exists.
std::optional<std::uint64_t> ProgramFilesFreeBytes() {
    fs::path folder = platform::GetKnownFolders().programFiles;
    std::error_code error;
    while (!folder.empty() && !fs::exists(folder, error) && folder != folder.parent_path()) folder = folder.parent_path();
    // An unknown Program Files folder gives no figure, which CheckComputer reports as a failed
    // disk check.
    if (folder.empty()) return std::nullopt;
    return platform::FreeDiskBytes(folder);
}

// One line of the tunnel log; the log moves aside once it has grown past its bound.
void AppendTunnelLog(const fs::path& log, const std::string& line) {
    AppendRotatingLog(log, log.parent_path() / "KorvaneSETUP-tunnel.previous.log", kTunnelLogRotateBytes, line);
}

InstallerStartResult StartInstaller(const fs::path& path, const std::string& argument, std::chrono::milliseconds wait) {
    platform::ProcessStart start;
    start.program = path;
    start.args = {argument};
    start.directory = path.parent_path();
    platform::Process process = platform::Process::Start(start);
    // endedEarly is true when Wait returns a value within `wait`, that is, when the process has
    // already ended. An exception from Start passes up to UpdateInstaller.
    return {process.Wait(wait).has_value()};
}

}  // namespace

std::string FreeDiskLine(std::uint64_t freeBytes) {
    char figure[64];
    // Divides by 1024³ and prints one decimal: 13421772800 bytes gives 12.5, shown as 12,5.
    std::snprintf(figure, sizeof figure, "%.1f", static_cast<double>(freeBytes) / (1024.0 * 1024.0 * 1024.0));
    std::string text(figure);
    for (char& c : text)
        if (c == '.') c = ',';  // the decimal comma of Polish regional settings
    return "Wolne miejsce na dysku instalacji: " + text + " GB.";
}

TCheckResult CheckComputer(std::string_view channel, const ComputerCheckSeams& seams) {
    const std::string architecture = seams.architecture ? seams.architecture() : platform::MachineArchitecture();
    // A non-x64 machine returns at once with a single line and runs none of the later checks.
    if (architecture != "x64") return {false, "Ta paczka KorvaneDB wymaga komputera Windows x64."};
    std::vector<std::string> lines{"Windows 64-bit: potwierdzony."};

    try {
        if (seams.preflight) {
            seams.preflight();
        } else {
            RunNativePreflight();
        }
    } catch (const std::exception& error) {
        // A preflight failure returns only the exception message and drops the line already
        // collected.
        return {false, error.what()};
    }
    lines.emplace_back("Składnik instalacyjny Windows 64-bit: sprawdzony.");

    bool verdict = true;
    std::optional<std::uint64_t> freeBytes;
    // An exception and an empty optional both count as an unknown disk. This fails the verdict,
    // but the remaining checks still run.
    try {
        freeBytes = seams.freeDiskBytes ? seams.freeDiskBytes() : ProgramFilesFreeBytes();
    } catch (const std::exception&) {
        freeBytes.reset();
    }
    if (freeBytes) {
        lines.push_back(FreeDiskLine(*freeBytes));
    } else {
        lines.emplace_back("Nie udało się sprawdzić dysku instalacji.");
        verdict = false;
    }

    bool battery = false;
    try {
        battery = seams.onBattery ? seams.onBattery() : platform::OnBattery();
    } catch (const std::exception&) {
        battery = false;  // the power line never decides the verdict
    }
    if (battery) lines.emplace_back("Komputer korzysta z baterii. Do stałej pracy podłącz zasilanie.");

    try {
        // A release-check exception adds its message to the report and fails the verdict, but the
        // closing advice line is still appended.
        if (seams.releaseCheck) {
            seams.releaseCheck(channel);
        } else {
            InspectRelease(channel, "", false);
        }
        lines.emplace_back("Publiczne HTTPS KORVANE: dostępne. WireGuard powstanie podczas instalacji.");
    } catch (const std::exception& error) {
        lines.push_back("Brak połączenia HTTPS z platformą: " + std::string(error.what()));
        verdict = false;
    }
    lines.emplace_back(
        "Zalecane: stabilne LAN i wyłączone usypianie w czasie dostępności. Ustawień zasilania nie zmieniono.");
    return {verdict, JoinLines(lines)};
}

fs::path TunnelLogPath() {
    std::error_code error;
    // If the current folder cannot be read, current_path gives an empty path, so the result is the
    // relative "logs/KorvaneSETUP-tunnel.log".
    return fs::current_path(error) / "logs" / "KorvaneSETUP-tunnel.log";
}

TCheckResult CheckTunnel(const TunnelCheckSeams& seams) {
    std::uint32_t elapsed = 0;
    std::string error;
    bool confirmed = false;
    try {
        // The probe fills `elapsed` and `error` through its parameters. If it throws, they keep
        // whatever it had written, and the exception's description replaces the error.
        confirmed = seams.probe ? seams.probe(elapsed, error) : net::ProbeTunnel(elapsed, error);
    } catch (const std::exception& failure) {
        confirmed = false;
        error = DescribeError(failure);
    }
    // Trimmed after the catch, so both a probe error and an exception description are held to
    // kProbeErrorLimit.
    error = OneLogLine(error, kProbeErrorLimit);

    std::string report =
        confirmed ? "Połączenie z prywatnym VPS: dostępne.\r\nPróba HTTP potwierdziła odpowiedź VPS. Odbiór wymaga "
                    "także kontroli połączenia VPS do SRV."
                  : "Nie potwierdzono połączenia z VPS przez WireGuard.\r\nNie otrzymano poprawnego potwierdzenia z "
                    "serwera centralnego.";
    report += kCrLf;
    report += net::kTunnelHealthUrl;
    report += kCrLf;
    report += "Czas odpowiedzi: " + std::to_string(elapsed) + " ms";
    if (!error.empty()) {
        report += kCrLf;
        report += error;
    }

    std::string line = LocalTimestamp((seams.clock ? *seams.clock : platform::SystemClock()).Now()) + " wynik=" + (confirmed ? "ON" : "NIEPOTWIERDZONE") +
                       " czas=" + std::to_string(elapsed) + " ms " + std::string(net::kTunnelHealthUrl) + " " + error +
                       std::string(kCrLf);
    // A log that cannot be written adds a line to the report but never changes the verdict.
    try {
        AppendTunnelLog(seams.logPath.empty() ? TunnelLogPath() : seams.logPath, line);
    } catch (const std::exception& failure) {
        report += kCrLf;
        report += "Nie udało się zapisać logu: " + std::string(failure.what());
    }
    return {confirmed, report};
}

std::string VerdictLines(const TResultChecks& checks) {
    struct Row {
        // Refers to the strings inside `checks`, so the rows are valid only during this call.
        const std::string& verdict;
        const char* prefix;
        const char* ready;
    };
    const std::array<Row, 4> rows{{
        {checks.server, "Serwer KORVANE: ", "GOTOWY"},
        {checks.database, "Baza szkolna: ", "GOTOWA"},
        {checks.vps, "Połączenie z VPS: ", "GOTOWE"},
        {checks.lan, "Dostęp z sieci szkoły: ", "GOTOWY"},
    }};
    std::vector<std::string> lines;
    for (const Row& row : rows) {
        // Only the exact text "PASS" counts. When `checks` was not given, every line is
        // unconfirmed even if the strings are set. lanDetail is not shown here.
        const bool pass = checks.given && row.verdict == "PASS";
        lines.push_back(std::string(row.prefix) + (pass ? row.ready : "NIEPOTWIERDZONY — sprawdź wynik kontroli"));
    }
    return JoinLines(lines);
}

TInstallerUpdate UpdateInstaller(std::string_view channel, const UpdateInstallerSeams& seams) {
    // Unlike CheckComputer, this function does not catch preflight exceptions, which pass to the
    // caller.
    if (seams.preflight) {
        seams.preflight();
    } else {
        RunNativePreflight();
    }
    std::string text = seams.updateCheck ? seams.updateCheck(channel) : InspectRelease(channel, "", true);
    auto answer = TryParseJson(text);
    // Text that is not a JSON object is treated as a failed update check.
    if (!answer || !answer->is_object()) throw SetupError("Nieprawidłowy wynik kontroli aktualizacji SETUP.");
    TInstallerUpdate update;
    update.message = JsonString(*answer, "message");
    const std::string path = JsonString(*answer, "path");
    // An empty path means no newer installer to start: `started` stays false and only the message
    // is returned.
    if (path.empty()) return update;

    const std::string argument = "--channel=" + std::string(channel);
    InstallerStartResult started = seams.start ? seams.start(path, argument, kInstallerEarlyExit)
                                               : StartInstaller(path, argument, kInstallerEarlyExit);
    // A process that ends within kInstallerEarlyExit (750 ms) is taken as a failed start. One
    // still running after that wait counts as started.
    if (started.endedEarly)
        throw SetupError("Nowy instalator zakończył się przed uruchomieniem. Kod szkoły nie został pobrany.");
    update.started = true;
    return update;
}

}  // namespace korvane
