// The demo's look into the school database, as the school's administrator
// takes it with the database's own client: the root password is opened from
// the database's protected record and handed to the client in an option file
// in a folder only root reaches, removed again afterwards (never on a
// command line).
//
//   korvane-demo-sql ROOT DATABASE SQL     the statements (- : from standard input)
//   korvane-demo-sql --dump ROOT DATABASE  the database's dump to standard output
//
// ROOT is the installation root (…/ProgramFiles/KORVANE), KORVANE_SYSTEM_ROOT
// names the system root whose machine key protects the record. The rows go
// to standard output, tab-separated and without a header.
#include "common/Encoding.h"
#include "common/SecretText.h"
#include "common/Utf.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

int Fail(const std::string& message) {
    std::cerr << "korvane-demo-sql: " << message << '\n';
    return 1;
}

// The option file's quoted value: backslashes and quotes escaped.
std::string Quoted(std::string_view secret) {
    std::string text = "\"";
    for (char c : secret) {
        if (c == '\\' || c == '"') text += '\\';
        text += c;
    }
    return text + "\"";
}

int Run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool dump = argc == 4 && std::string_view(argv[1]) == "--dump";
    if (argc != 4) return Fail("użycie: korvane-demo-sql ROOT DATABASE SQL | --dump ROOT DATABASE");
    const std::string root = argv[dump ? 2 : 1], name = argv[dump ? 3 : 2];
    const fs::path database = fs::path(root) / "KorvaneDB";
    try {
        const auto record = korvane::platform::ReadFileLimited(database / "private" / "root.dpapi", 65536);
        if (!record || !record->starts_with("dpapi:")) return Fail("brak zapisu hasła bazy w " + database.string());
        const auto blob = korvane::Base64Decode(korvane::Trim(std::string_view(*record).substr(6)));
        if (!blob) return Fail("uszkodzony zapis hasła bazy");
        const korvane::SecretText secret = korvane::platform::DpapiUnprotect(*blob);

        char folderName[] = "/tmp/korvane-demo-sql-XXXXXX";
        if (!mkdtemp(folderName)) return Fail("nie utworzono folderu roboczego");
        const fs::path folder = folderName;
        const fs::path options = folder / "client.ini";
        std::string text = "[client]\nuser=root\npassword=";
        text += Quoted(secret.View());
        text += "\nsocket=" + (database / "tmp" / "mysqld.sock").string() + "\n";
        const korvane::SecretText content(std::move(text));
        int code = -1;
        if (korvane::platform::CreateFileExclusive(options, content.View(), 0600)) {
            std::vector<std::string> command{"--defaults-file=" + options.string(), "--default-character-set=utf8mb4"};
            if (dump) {
                command.insert(command.begin(), (database / "engine" / "bin" / "mariadb-dump.exe").string());
                for (const char* argument : {"--single-transaction", "--routines", "--triggers"}) {
                    command.emplace_back(argument);
                }
                command.push_back(name);
            } else {
                command.insert(command.begin(), (database / "engine" / "bin" / "mariadb.exe").string());
                for (const char* argument : {"-N", "-B"}) command.emplace_back(argument);
                command.push_back(name);
                // "-": the statements come on standard input, which the client inherits.
                if (std::string_view(argv[3]) != "-") {
                    command.emplace_back("-e");
                    command.emplace_back(argv[3]);
                }
            }
            code = Run(command);
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (code != 0) return Fail("klient bazy zakończył się kodem " + std::to_string(code));
        return 0;
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
}
