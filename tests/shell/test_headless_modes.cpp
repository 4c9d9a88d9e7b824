// The built executable keeps the window toolkit out of its headless run
// modes: each runs under ptrace and its memory map is read at the moment it
// exits, when everything it loaded during its whole run is still mapped. A
// window row, read the same way, shows the toolkit and the window module
// (so the check can see them when they are there). The HTTP worker, started
// once for every request, maps neither the shared C++ runtime nor libzip.
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;

struct ExitImage {
    int exitCode = -1;
    std::string maps;  // /proc/<pid>/maps as the process exits
    std::string err;
};

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program with `input` on its standard input to its end.
ExitImage RunToExit(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv, const std::string& input, const fs::path& folder) {
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    // LeakSanitizer cannot stop a process that is already traced; the first
    // entry of a name is the one that counts, so the inherited one goes.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("ASAN_OPTIONS=")) asan = std::string(text) + ":detect_leaks=0";
        else envStrings.emplace_back(text);
    }
    envStrings.push_back(asan);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    for (auto& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const fs::path errFile = folder / "stderr.txt";
    int inputPipe[2];
    if (pipe2(inputPipe, O_CLOEXEC) != 0) return {};
    const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inputPipe[0], 0);
        dup2(nullFd, 1);
        dup2(errFd, 2);
        if (chdir(folder.c_str()) != 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(inputPipe[0]);
    close(errFd);
    close(nullFd);
    ExitImage image;
    int status = 0;
    // The first stop comes right after the program was executed.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        close(inputPipe[1]);
        return image;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    if (!input.empty() && write(inputPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "the request did not fit the pipe";
    }
    close(inputPipe[1]);
    int forward = 0;
    for (;;) {
        ptrace(PTRACE_CONT, pid, nullptr, forward);
        forward = 0;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status)) {
            image.exitCode = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) {
            image.exitCode = 128 + WTERMSIG(status);
            break;
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            image.maps = ReadAll("/proc/" + std::to_string(pid) + "/maps");
        } else if (WIFSTOPPED(status)) {
            forward = WSTOPSIG(status);  // the program's own signal, handed on
        }
    }
    image.err = ReadAll(errFile);
    return image;
}

// The mapped files whose names contain `part`.
std::vector<std::string> MappedFiles(const std::string& maps, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.find(part, slash) == std::string::npos) continue;
        const std::string file = line.substr(slash);
        if (std::find(found.begin(), found.end(), file) == found.end()) found.push_back(file);
    }
    return found;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "  " + line + "\n";
    return text;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() { close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

constexpr const char* kToolkit = "libQt";
constexpr const char* kWindowModule = "KorvaneSETUP.korvane.window";
constexpr const char* kArchiveLibrary = "libzip";
constexpr const char* kSharedCppRuntime = "libstdc++";

TEST(HeadlessModes, NeverMapTheWindowToolkit) {
    test::TempRoot root;
    fs::permissions(root.Path(), fs::perms::owner_all);  // a work folder only its user may enter, as the window makes it
    const fs::path exe = test::InstallerExecutable();
    RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    std::ofstream(root.Path() / "unknown.json") << R"({"operation":"nothing"})";
    std::ofstream(root.Path() / "preflight.json")
        << R"({"operation":"preflight","stage_path":")" << (root.Path() / "stage.txt").string()
        << R"(","bits_path":")" << (root.Path() / "bits.txt").string() << R"("})";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int exitCode;  // -1: not checked (depends on the machine's tools)
    };
    const Case cases[] = {
        {"HTTP worker, empty request", {"--http-worker"}, "", 1},
        {"HTTP worker, refused destination",
         {"--http-worker"},
         "{\"url\":\"https://evil.example/downloads/x\",\"method\":\"GET\"}\n",
         1},
        {"HTTP worker, loopback health refused",
         {"--http-worker"},
         "{\"url\":\"http://127.0.0.1:" + std::to_string(refusing.Port()) + "/api/v1/health\",\"method\":\"GET\"}\n",
         1},
        {"setup worker, unknown operation", {"--setup-worker", (root.Path() / "unknown.json").string()}, "", 1},
        {"setup worker, preflight", {"--setup-worker", (root.Path() / "preflight.json").string()}, "", -1},
        // No station here: without its updates folder nothing runs.
        {"SAL automatic update", {"--sal-auto-update", "/opt/KORVANE/KorvaneSAL/KorvaneSAL.exe"}, "", 5},
        {"SAL update close", {"--sal-update-close", "/opt/KORVANE/KorvaneSAL/KorvaneSAL.exe"}, "", -1},
        {"wrong count of a switch", {"--update-program", "1"}, "", 2},
        {"command line, no program names", {"--install-programs"}, "", 2},
        {"command line, empty PIN", {"--install-server"}, "KORVANEDEMOSZKOLA2025ABCD\nadmin@demo.pl\n\n", 2},
        // No configuration there: the tunnel service reports it and ends.
        {"WireGuard tunnel service",
         {"--wireguard-tunnel-service", (root.Path() / "KorvaneSchool.conf.dpapi").string()},
         "",
         1},
    };
    for (const auto& c : cases) {
        const ExitImage image = RunToExit(exe, c.args, {}, c.input, root.Path());
        ASSERT_FALSE(image.maps.empty()) << c.what << ": no memory map read at exit\n" << image.err;
        ASSERT_FALSE(MappedFiles(image.maps, "libc.so").empty()) << c.what;
        if (c.exitCode >= 0) {
            EXPECT_EQ(image.exitCode, c.exitCode) << c.what << "\n" << image.err;
        }
        EXPECT_EQ(Join(MappedFiles(image.maps, kToolkit)), "") << c.what;
        EXPECT_EQ(Join(MappedFiles(image.maps, kWindowModule)), "") << c.what;
        if (c.args.front() == "--http-worker") {
            // A process per request: nothing it never uses is loaded at its
            // start (the C++ runtime is linked in, libzip loaded on first use).
            EXPECT_EQ(Join(MappedFiles(image.maps, kArchiveLibrary)), "") << c.what;
#ifndef KORVANE_SANITIZED
            EXPECT_EQ(Join(MappedFiles(image.maps, kSharedCppRuntime)), "") << c.what;
#endif
        }
    }
    // The preflight did run its checks.
    EXPECT_TRUE(fs::exists(root.Path() / "stage.txt"));
}

TEST(HeadlessModes, WindowRowsLoadTheModuleWithTheToolkit) {
    test::TempRoot root;
    const ExitImage image =
        RunToExit(test::InstallerExecutable(), {"--HTTP-WORKER"}, {"QT_QPA_PLATFORM=offscreen"}, "", root.Path());
    EXPECT_EQ(image.exitCode, 0) << image.err;
    EXPECT_NE(image.err.find("Okno instalatora KORVANE SETUP wymaga ekranu."), std::string::npos) << image.err;
    EXPECT_FALSE(MappedFiles(image.maps, "libQt6Widgets").empty()) << image.maps;
    EXPECT_FALSE(MappedFiles(image.maps, kWindowModule).empty()) << image.maps;
}

}  // namespace
}  // namespace korvane
