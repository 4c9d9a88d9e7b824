// A pkexec stand-in for the attack tests, installed set-uid root in the
// test's sandbox root (the folder it lies in). Like pkexec it waits for an
// administrator's consent (the file "consent-granted" beside it, made by the
// test after it saw "consent-asked"), then starts the program as root with a
// cleared environment and PKEXEC_UID naming the invoking user. Unlike
// pkexec it keeps the sandbox variables, so the root worker stays inside the
// sandbox and has to judge them itself, and it starts only programs inside
// the sandbox's ProgramFiles, so it can lend root to nothing else.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    const uid_t caller = ::getuid();
    const fs::path sandbox = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path program = argv[1];
    std::error_code ec;
    const fs::path within = fs::weakly_canonical(program, ec).lexically_relative(sandbox / "ProgramFiles");
    if (ec || !program.is_absolute() || within.empty() || *within.begin() == "..") return 127;

    std::ofstream(sandbox / "consent-asked") << caller;
    for (int waited = 0; !fs::exists(sandbox / "consent-granted"); ++waited) {
        if (fs::exists(sandbox / "consent-declined") || waited > 6000) return 126;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::vector<std::string> keep;
    for (const char* name : {"KORVANE_SYSTEM_ROOT", "KORVANE_NET_CONFIG"}) {
        if (const char* value = std::getenv(name)) keep.push_back(std::string(name) + "=" + value);
    }
    keep.push_back("PKEXEC_UID=" + std::to_string(caller));
    keep.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> env;
    for (std::string& entry : keep) env.push_back(entry.data());
    env.push_back(nullptr);

    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
    ::execve(argv[1], argv + 1, env.data());
    return 127;
}
