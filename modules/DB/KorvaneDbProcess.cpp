/*
 * Runs the MariaDB command-line tools as child processes under a deadline, feeding their input
 * from a separate thread while their output is read, and turns a timeout, a non-zero exit or input
 * left unread into a SetupError carrying the server's error code. Captured output and error text
 * are passed to Cleanse before being dropped. DbClientOptionFile writes the root password and the
 * socket path into a private option file that the tools read through --defaults-file, and deletes
 * it again when the object goes out of scope.
 */
#include "modules/DB/KorvaneDbProcess.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <atomic>
#include <optional>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Caps stdout passed to ReadOutput; kMaxErrorOutput limits how much stderr is searched for an
// error line.
constexpr std::size_t kMaxOutput = 256u * 1024 * 1024;
constexpr std::size_t kMaxErrorOutput = 1024 * 1024;

// Never returns less than 1 ms, so a deadline already passed still allows a minimal wait instead
// of a zero or negative one.
milliseconds Left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left < milliseconds(1) ? milliseconds(1) : left;
}

// Kills a tool that is still running when the runner leaves, on every path.
struct KillOnExit {
    platform::Process& process;
    ~KillOnExit() {
        // An exit code already recorded means the process was reaped and is left alone.
        if (process.Valid() && !process.ExitCode() && process.Running()) {
            process.Terminate(-1);
            process.Wait(milliseconds(5000));
        }
    }
};

}  // namespace

std::string DbErrorDetail(std::string_view errorOutput) {
    static const Regex line("^ERROR ([0-9]+)(?: \\(([0-9A-Z]{5})\\))?(?: at line ([0-9]+))?(.*)$",
                            Regex::IgnoreCase | Regex::Multiline);
    auto m = line.Search(errorOutput);
    if (!m) return {};
    std::string detail = "; ERROR " + (*m)[1];
    if (!(*m)[2].empty()) detail += " (" + (*m)[2] + ")";
    if (!(*m)[3].empty()) detail += "; wiersz wejscia SQL " + (*m)[3];
    if ((*m)[1] == "1644") {
        static const Regex signalName("^: *([A-Z][A-Z0-9_]{2,79}) *\\r?$");
        if (auto s = signalName.Search((*m)[4])) detail += "; " + (*s)[1];
    }
    return detail;
}

namespace {

std::string RunDbProcess(const std::optional<platform::UserAccount>& account, const fs::path& exe,
                         const std::vector<std::string>& arguments, std::string_view input, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    platform::ProcessStart start;
    start.program = exe;
    start.args = arguments;
    start.directory = exe.parent_path();
    start.pipeStdin = start.pipeStdout = start.pipeStderr = true;
    // With an account the tool runs as that user, otherwise as the current process.
    platform::Process process =
        account ? platform::Process::StartAs(start, *account) : platform::Process::Start(start);
    KillOnExit guard{process};

    // The input goes in from a thread so the tool's output never blocks it.
    std::atomic<bool> written{false};
    std::atomic<bool> refused{false};
    // Empty input only closes stdin; a refused or throwing write sets refused. stdin is closed on
    // every path so the tool sees end of input.
    std::thread writer([&] {
        try {
            if (!input.empty() && !process.WriteStdin(input)) refused = true;
        } catch (const std::exception&) {
            refused = true;
        }
        process.CloseStdin();
        written = true;
    });
    // On any way out: a tool still running is killed first (that also ends a
    // blocked write), then the writer is joined.
    struct Join {
        std::thread& t;
        platform::Process& p;
        ~Join() {
            if (!t.joinable()) return;
            if (!p.ExitCode() && p.Running()) {
                p.Terminate(-1);
                p.Wait(milliseconds(5000));
            }
            t.join();
        }
    } join{writer, process};

    platform::ProcessOutput output = process.ReadOutput(kMaxOutput, Left(deadline));
    std::optional<int> code;
    // An exit code is waited for only when all output was read in time.
    if (output.complete) code = process.Wait(Left(deadline));
    if (!code) {
        // Taken before the kill, which unblocks the writer and sets written.
        const bool stillWriting = !written;
        process.Terminate(-1);
        process.Wait(milliseconds(5000));
        // Joined here so the Join guard finds nothing left to join.
        writer.join();
        Cleanse(output.out);
        Cleanse(output.err);
        if (stillWriting) throw SetupError("Przekroczono czas przekazywania danych do KorvaneDB.");
        throw SetupError("Przekroczono czas operacji KorvaneDB.");
    }
    writer.join();
    if (*code != 0) {
        // Only the first 1 MiB of stderr is searched for the error line.
        std::string err = output.err.substr(0, kMaxErrorOutput);
        std::string detail = DbErrorDetail(err);
        Cleanse(err);
        Cleanse(output.err);
        Cleanse(output.out);
        throw SetupError("Operacja " + exe.filename().string() + " nie powiodla sie, kod " + std::to_string(*code) +
                         detail + ".");
    }
    Cleanse(output.err);
    // Checked only after a zero exit code, so a tool that succeeded without reading all its input
    // is still reported.
    if (refused) {
        Cleanse(output.out);
        throw SetupError(
            "Proces KorvaneDB zakonczyl odbior przed przekazaniem wszystkich danych. Import nie zostal potwierdzony.");
    }
    return std::move(output.out);
}

}  // namespace

std::string InvokeDbProcess(const fs::path& exe, const std::vector<std::string>& arguments, std::string_view input,
                            milliseconds timeout) {
    return RunDbProcess(std::nullopt, exe, arguments, input, timeout);
}

std::string InvokeDbProcessAs(const platform::UserAccount& account, const fs::path& exe,
                              const std::vector<std::string>& arguments, std::string_view input,
                              milliseconds timeout) {
    return RunDbProcess(account, exe, arguments, input, timeout);
}

namespace {

// A value in double quotes with backslashes and quotes escaped.
void AppendQuoted(std::string& text, std::string_view value) {
    text += '"';
    for (char c : value) {
        if (c == '\\' || c == '"') text += '\\';
        text += c;
    }
    text += '"';
}

}  // namespace

SecretText DbClientConfigText(const SecretText& secret, const fs::path& socket, bool quoted) {
    const std::string_view password = secret.View();
    // CR, LF and NUL would end the value or the line in the option file.
    if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw SetupError("Haslo bazy zawiera niedozwolony znak nowego wiersza.");
    }
    std::string tail = "\nsocket=";
    AppendQuoted(tail, socket.string());
    tail += "\nprotocol=socket\n";
    constexpr std::string_view head = "[client]\nuser=root\npassword=";
    // One buffer sized up front: no reallocation leaves a copy of the password behind.
    std::string text;
    // Worst case is every character escaped plus the two quotes, so the appends below never
    // reallocate.
    text.reserve(head.size() + 2 * password.size() + 2 + tail.size());
    text.append(head);
    // Without quoting the password is written exactly as given.
    if (quoted) {
        AppendQuoted(text, password);
    } else {
        text.append(password);
    }
    text.append(tail);
    return SecretText(std::move(text));
}

// Removes a leftover file, then creates the new one exclusively with mode 0600; a file reappearing
// in between makes creation fail and the constructor throw.
DbClientOptionFile::DbClientOptionFile(fs::path path, const SecretText& secret, const fs::path& socket, bool quoted)
    : path_(std::move(path)) {
    const SecretText text = DbClientConfigText(secret, socket, quoted);
    std::error_code ec;
    fs::remove(path_, ec);  // a file left by a killed run
    if (!platform::CreateFileExclusive(path_, text.View(), 0600)) {
        throw SetupError("Nie utworzono prywatnego pliku klienta KorvaneDB.");
    }
}

DbClientOptionFile::~DbClientOptionFile() {
    std::error_code ec;
    // Errors are ignored, so a file already gone does not throw from the destructor.
    fs::remove(path_, ec);
}

void DbClientOptionFile::Rewrite(const SecretText& secret, const fs::path& socket) {
    // Always quoted, whatever the constructor was given.
    const SecretText text = DbClientConfigText(secret, socket, true);
    std::error_code ec;
    fs::remove(path_, ec);
    if (!platform::CreateFileExclusive(path_, text.View(), 0600)) {
        throw SetupError("Nie utworzono prywatnego pliku klienta KorvaneDB.");
    }
}

std::vector<std::string> DbClientOptionFile::Arguments() const {
    // The MariaDB clients accept --defaults-file only as the first option, so callers append their
    // own arguments after these two.
    return {"--defaults-file=" + path_.string(), "--default-character-set=utf8mb4"};
}

}  // namespace korvane
