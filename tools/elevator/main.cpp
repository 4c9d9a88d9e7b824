// korvane-test-pkexec PROGRAM [ARGUMENT...]
//
// What pkexec does once the administrator agreed, for tests on machines
// without a polkit agent. A test copies it into a folder only root can
// change and makes it setuid root. It then
//   - ends with 126 (consent declined) when a file "decline" lies beside it;
//   - appends the request to "requests.log" beside it, one JSON line:
//     {"uid": caller, "pid": the program's, "argv": [PROGRAM, ARGUMENT...],
//      "environment": [names passed on]};
//   - becomes root entirely, goes to root's home folder and executes PROGRAM
//     with pkexec's minimal environment plus PKEXEC_UID. DISPLAY,
//     XAUTHORITY, WAYLAND_DISPLAY and everything else of the caller's are
//     dropped; only the sandbox seams of the tests pass (the elevated
//     program still takes them only when root alone can change them).
#include "common/Json.h"
#include "platform/Files.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool Kept(std::string_view name) {
    for (std::string_view kept : {"SHELL", "LANG", "LINGUAS", "LANGUAGE", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
                                  "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_ALL", "TERM", "COLORTERM",
                                  "KORVANE_SYSTEM_ROOT", "KORVANE_NET_CONFIG", "KORVANE_ELEVATOR"}) {
        if (name == kept) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "korvane-test-pkexec: an absolute program path is needed\n");
        return 127;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "korvane-test-pkexec: not setuid root\n");
        return 127;
    }
    const uid_t caller = ::getuid();
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return 127;
    const fs::path here = self.parent_path();
    if (fs::exists(here / "decline", ec)) return 126;

    std::vector<std::string> environment;
    korvane::Json names = korvane::Json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (!Kept(name)) continue;
        environment.emplace_back(text);
        names.push_back(std::string(name));
    }
    for (const std::string& set : {std::string("PATH=/usr/sbin:/usr/local/bin:/usr/bin:/sbin:/bin"),
                                   std::string("LOGNAME=root"), std::string("USER=root"), std::string("HOME=/root"),
                                   "PKEXEC_UID=" + std::to_string(caller)}) {
        environment.push_back(set);
        names.push_back(set.substr(0, set.find('=')));
    }
    korvane::Json args = korvane::Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(std::string(argv[i]));
    try {
        korvane::platform::AppendFile(
            here / "requests.log",
            korvane::WriteJson(korvane::Json{{"uid", caller}, {"pid", ::getpid()}, {"argv", args}, {"environment", names}}) + "\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvane-test-pkexec: %s\n", error.what());
        return 127;
    }

    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 127;
    if (::chdir("/root") != 0 && ::chdir("/") != 0) return 127;
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(argv[1], argv + 1, envp.data());
    std::fprintf(stderr, "korvane-test-pkexec: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
