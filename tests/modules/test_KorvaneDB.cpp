/*
 * Tests the KorvaneDB installer from its smallest parts up to whole installs of a real MariaDB
 * server. First comes the tool runner with its error detail and time budgets, and the root client
 * option file. Then port choice, the plan derived from service and receipt, and payload checks
 * against a manifest. The DbTest fixture's helpers then drive create, resume and reuse, checking
 * ownership, accounts, the schema probes, and that no secret reaches a command line or log. The
 * later tests cover recovery: interrupted or still-running initialisation, foreign services and
 * port squatters, runs killed at random points, and the root password asked for through the
 * window's work folder.
 */
#include "backend/uSetupExchange.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/OwnedFolder.h"
#include "platform/PackageFiles.h"
#include "platform/Process.h"
#include "platform/SystemAccounts.h"
#include "tests/modules/DbTestSupport.h"
#include "tools/school-server/DatabaseLogin.h"
#include "tools/school-server/SchoolServer.h"
#include "tools/school-server/SrvConfig.h"
#include "tests/support/Facility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads the whole file in binary; a file that cannot be opened gives an empty string, because the
// failed stream's iterator range is empty.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns a thrown SetupError into its text and normal return into "(no error)"; other exception
// types propagate.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- the tool runner and option files ---------------------------------

TEST(DbErrorDetail, ReportsOnlyNumberStateLineAndSignalName) {
    // The cases show what survives: the error number, the SQLSTATE when present, the SQL input
    // line, and a trailing name only when it is all the rest of the line. So "SCHEMA_GUARD_X and
    // more words" loses the name. Lower-case "error" is still recognised and printed upper-case,
    // and text with no ERROR entry gives an empty detail.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ERROR 1644 (45000) at line 12: SCHEMA_GUARD_X\n", "; ERROR 1644 (45000); wiersz wejscia SQL 12; SCHEMA_GUARD_X"},
        {"ERROR 1644 (45000) at line 12: SCHEMA_GUARD_X and more words\n", "; ERROR 1644 (45000); wiersz wejscia SQL 12"},
        {"ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)\n", "; ERROR 1045 (28000)"},
        {"noise\nerror 2003 (HY000): Can't connect\n", "; ERROR 2003 (HY000)"},
        {"mariadb-dump: error: 2 when selecting\n", ""},
        {"ERROR 1064 at line 3: secret text\n", "; ERROR 1064; wiersz wejscia SQL 3"},
        {"ERROR 1146 (42S02) at line 1: Table 'x' doesn't exist\n", "; ERROR 1146 (42S02); wiersz wejscia SQL 1"},
    };
    // Each failure prints the raw input it came from.
    for (const auto& [err, detail] : cases) EXPECT_EQ(DbErrorDetail(err), detail) << err;
}

TEST(DbClientConfig, EscapesThePasswordAndRefusesLineBreaks) {
    // Through the server's socket in its private root, never a loopback port anyone could hold.
    EXPECT_EQ(DbClientConfigText(SecretText::Copy(R"(a"b\c)"), "/opt/KORVANE/KorvaneDB/mysqld.sock").View(),
              "[client]\nuser=root\npassword=\"a\\\"b\\\\c\"\nsocket=\"/opt/KORVANE/KorvaneDB/mysqld.sock\"\n"
              "protocol=socket\n");
    // With the third argument false the password is written bare, as the hex-like "00ff" shows,
    // while the socket path keeps its quotes and escapes.
    EXPECT_EQ(DbClientConfigText(SecretText::Copy("00ff"), "/a \"b\"/mysqld.sock", false).View(),
              "[client]\nuser=root\npassword=00ff\nsocket=\"/a \\\"b\\\"/mysqld.sock\"\nprotocol=socket\n");
    // CR, LF and NUL are refused, since each option ends at a line break. The (ptr, 3) constructor
    // keeps the embedded NUL that a literal would end at.
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        EXPECT_EQ(MessageOf([&] { DbClientConfigText(SecretText::Copy(bad), "/s"); }),
                  "Haslo bazy zawiera niedozwolony znak nowego wiersza.");
    }
}

// Checks the file while the object lives and again after an exception has unwound its scope.
TEST(DbClientOptionFile, IsPrivateAndGoneOnEveryPath) {
    TempRoot root;
    const fs::path file = root.Path() / "client.ini";
    try {
        DbClientOptionFile options(file, SecretText::Copy("secret"), "/s");
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Only the permission bits are compared: the file must be readable and writable by its
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Thrown mid-scope, so the removal checked below has to happen on the exception path, not
        // just at a normal end of scope.
        throw SetupError("fails half-way");
    } catch (const SetupError&) {
    }
    EXPECT_FALSE(fs::exists(file));
}

// Builds shell-script tools for the runner tests. The folder name contains a blank, so passing the
// program path with a space is exercised every time.
class DbProcessTest : public ::testing::Test {
protected:
    fs::path Tool(const std::string& body) {
        fs::path tool = root_.Path() / "with blank" / "tool.exe";
        fs::create_directories(tool.parent_path());
        std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
        // owner_all replaces the permission bits with 0700, which makes the script executable for
        // its owner only.
        fs::permissions(tool, fs::perms::owner_all);
        return tool;
    }
    TempRoot root_;
};

// The script prints its working directory, then its standard input, then each argument followed by
// "|". The expected text shows the tool runs in its own folder, gets the input unchanged, and
// receives arguments with a blank or a quote as single arguments.
TEST_F(DbProcessTest, PassesInputAndReturnsOutputInItsOwnFolder) {
    auto tool = Tool("pwd; cat; printf '%s|' \"$@\"");
    EXPECT_EQ(InvokeDbProcess(tool, {"a b", "c\"d"}, "in put\n"),
              tool.parent_path().string() + "\nin put\na b|c\"d|");
}

TEST_F(DbProcessTest, FailuresCarryOnlyTheirCodeAndErrorNumbers) {
    // cat drains the input first, so the failure comes from the exit code rather than a broken
    // pipe, and the stderr line carries personal data.
    auto tool = Tool("cat >/dev/null; echo 'ERROR 1062 (23000) at line 4: Duplicate entry PESEL 90010112345' >&2; exit 3");
    // The message keeps the tool's file name, its exit code and the error detail only; the
    // personal data on stderr never reaches it.
    EXPECT_EQ(MessageOf([&] { InvokeDbProcess(tool, {}, "x"); }),
              "Operacja tool.exe nie powiodla sie, kod 3; ERROR 1062 (23000); wiersz wejscia SQL 4.");
}

TEST_F(DbProcessTest, ToolThatStopsReadingEarlyIsNotAnImport) {
    auto tool = Tool("exit 0");
    // 4 MiB is far more than a pipe holds. The tool exits 0 without reading, so the write cannot
    // finish, and a success code is still not taken as a finished import.
    std::string big(4 * 1024 * 1024, 'x');
    EXPECT_EQ(MessageOf([&] { InvokeDbProcess(tool, {}, big); }),
              "Proces KorvaneDB zakonczyl odbior przed przekazaniem wszystkich danych. Import nie zostal potwierdzony.");
}

TEST_F(DbProcessTest, BudgetsKillTheTool) {
    const fs::path pidFile = root_.Path() / "pid";
    // $$ is the shell's pid, and exec keeps that pid for sleep, so the file names the very process
    // the budget must kill.
    auto hang = Tool("echo $$ > '" + pidFile.string() + "'; exec sleep 30");
    // A 300 ms budget against a 30 s sleep: the run budget ends the tool and reports a timeout.
    EXPECT_EQ(MessageOf([&] { InvokeDbProcess(hang, {}, "", 300ms); }), "Przekroczono czas operacji KorvaneDB.");
    auto noRead = Tool("exec sleep 30");
    std::string big(4 * 1024 * 1024, 'x');
    // Here the tool never reads, so the input budget runs out first and gives its own message.
    EXPECT_EQ(MessageOf([&] { InvokeDbProcess(noRead, {}, big, 300ms); }),
              "Przekroczono czas przekazywania danych do KorvaneDB.");
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    // The state letter sits two characters after the last ')' of /proc/<pid>/stat; searching from
    // the end skips any ')' inside the command name. 'S' would mean the killed tool still sleeps.
    // Once the process has been reaped the file is gone, getline fails and nothing is checked.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        EXPECT_NE(line[line.rfind(')') + 2], 'S') << "the tool still runs";
    }
}

// ---- plan and payload ---------------------------------------------------

TEST(GetKorvaneDbPort, SkipsTakenPorts) {
    // Three free ports in a row, the first two then taken by listeners.
    for (int first = 41000 + getpid() % 5000; first < 65000; first += 7) {
        // The starting port depends on the pid, so parallel test processes start in different
        // ranges, and each step of 7 tries a new triple. fds keeps only the listeners that did
        // bind.
        std::vector<int> fds;
        for (int port = first; port < first + 2; ++port) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<unsigned short>(port));
            // The zeroed address binds all interfaces. A port already held elsewhere fails bind
            // and is simply not counted.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) fds.push_back(fd);
            else ::close(fd);
        }
        // The triple is used only when both lower ports are ours and GetKorvaneDbPort itself calls
        // first+2 free. For example, with 41003 and 41004 held, a search from 41003 must return
        // 41005.
        if (fds.size() == 2 && GetKorvaneDbPort(first + 2) == first + 2) {
            EXPECT_EQ(GetKorvaneDbPort(first), first + 2);
            for (int fd : fds) ::close(fd);
            return;
        }
        // Otherwise the listeners are released and the next triple is tried.
        for (int fd : fds) ::close(fd);
    }
    FAIL() << "no three free ports";
}

// The search ends at 65535: with the last port taken nothing is left.
TEST(GetKorvaneDbPort, EveryPortTakenIsSaid) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(65535);
    // Whether the bind succeeded is only printed on failure, so a failure caused by our bind not
    // taking effect can be told apart from a wrong answer.
    const bool ours = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    EXPECT_EQ(MessageOf([] { GetKorvaneDbPort(65535); }), "Brak wolnego portu dla KorvaneDB.") << "taken by us: " << ours;
    ::close(fd);
}

// Builds one receipt and service pair that the plan accepts, then breaks one field at a time to
// see which refusal each break earns.
TEST(GetKorvaneDbPlan, AcceptsOnlyItsOwnReceiptForThisSchool) {
    TempRoot temp;
    const fs::path root = temp.Path() / "Korvane DB";
    const KorvaneDbIdentity id = TestIdentity();
    // The exact command the installer records for its service: the quoted server path, a quoted
    // defaults file under the root, and the service name.
    const std::string command = "\"" + (root / "engine/bin/mariadbd.exe").string() + "\" --defaults-file=\"" +
                                (root / "my.ini").string() + "\" KorvaneDB";
    Json good = {{"created_by", "KorvaneSETUP"}, {"service", "KorvaneDB"}, {"status", "ready"},
                 {"root", root.string()}, {"port", 3310}, {"school_id", id.schoolId}, {"rspo", id.rspo},
                 {"installation_id", id.installationId}, {"srv_identity_sha256", id.srvIdentitySha256}};
    platform::ServiceConfig service;
    service.name = "KorvaneDB";
    service.binaryPath = command;

    // A ready receipt plus a service with the recorded command gives "reuse", taking the port from
    // the receipt and the command from the service.
    auto plan = GetKorvaneDbPlan(id, root, service, good);
    EXPECT_EQ(plan.action, "reuse");
    EXPECT_EQ(plan.port, 3310);
    EXPECT_EQ(plan.command, command);
    // The database name comes from the identity, not from the receipt.
    EXPECT_EQ(plan.database, "school_123456");

    struct Case {
        std::string what;
        std::function<void(Json&, std::optional<platform::ServiceConfig>&)> change;
        std::string message;
    };
    // Anything that makes the receipt or service not this installer's own earns this message, and
    // the service is left alone.
    const std::string foreign = "Nieznana instalacja KorvaneDB. Bez przejmowania obcej uslugi.";
    // Identity breaks, including a school id of the wrong JSON type, say the installation is not
    // this school's. Breaks of creator, root, port, status or service command say the service is
    // foreign. A ready receipt whose service was deleted asks for recreation and keeps the data.
    const std::vector<Case> cases = {
        {"another installation", [](Json& r, auto&) { r["installation_id"] = OtherSchool().installationId; },
         "KorvaneDB nie jest potwierdzona instalacja tej szkoly."},
        {"school id as a number", [](Json& r, auto&) { r["school_id"] = 42; },
         "KorvaneDB nie jest potwierdzona instalacja tej szkoly."},
        {"service elsewhere", [](Json&, auto& s) { s->binaryPath = "\"/usr/sbin/mariadbd\" KorvaneDB"; }, foreign},
        {"other creator", [](Json& r, auto&) { r["created_by"] = "Someone"; }, foreign},
        {"other root", [&](Json& r, auto&) { r["root"] = (temp.Path() / "x").string(); }, foreign},
        {"low port", [](Json& r, auto&) { r["port"] = 80; }, foreign},
        {"odd status", [](Json& r, auto&) { r["status"] = "broken"; }, foreign},
        {"ready without service", [](Json&, auto& s) { s.reset(); },
         "Usunieta usluga gotowej bazy wymaga odtworzenia; dane pozostaja nienaruszone."},
    };
    // Fresh copies for each case, so the changes never pile up.
    for (const auto& c : cases) {
        Json receipt = good;
        std::optional<platform::ServiceConfig> s = service;
        c.change(receipt, s);
        EXPECT_EQ(MessageOf([&] { GetKorvaneDbPlan(id, root, s, receipt); }), c.message) << c.what;
    }
    Json installing = good;
    installing["status"] = "installing";
    // A receipt still "installing" with no service yet is a run to resume.
    EXPECT_EQ(GetKorvaneDbPlan(id, root, std::nullopt, installing).action, "resume");
    // A service with no receipt at all is never taken over.
    EXPECT_EQ(MessageOf([&] { GetKorvaneDbPlan(id, root, service, std::nullopt); }),
              "Brak potwierdzenia instalacji KorvaneDB; bez przejmowania obcej uslugi.");

    // With neither a service nor a receipt the plan creates, using the port chooser's answer.
    EXPECT_EQ(GetKorvaneDbPlan(id, root, std::nullopt, std::nullopt, [] { return 3399; }).port, 3399);
    fs::create_directories(root);
    // A truncated receipt temp file is all a creation killed before its receipt leaves behind, so
    // it does not count as existing data.
    std::ofstream(root / "installation.json.tmp") << "{";
    EXPECT_EQ(GetKorvaneDbPlan(id, root, std::nullopt, std::nullopt, [] { return 3399; }).action, "create")
        << "a creation killed before its receipt left nothing to keep";
    // Any other file in the root without a receipt counts as data that must not be overwritten.
    std::ofstream(root / "ibdata1") << "data";
    EXPECT_EQ(MessageOf([&] { GetKorvaneDbPlan(id, root, std::nullopt, std::nullopt); }),
              "Katalog KorvaneDB juz istnieje bez potwierdzonego manifestu. Nie nadpisano danych.");
    EXPECT_EQ(MessageOf([&] { GetKorvaneDbPlan(id, "/", std::nullopt, std::nullopt); }),
              "Katalog bazy nie moze byc korzeniem dysku.");
    // The link points to the root, so link/db resolves to a real place; it is refused because a
    // path component is a link.
    fs::create_symlink(root, temp.Path() / "link");
    EXPECT_EQ(MessageOf([&] { GetKorvaneDbPlan(id, temp.Path() / "link" / "db", std::nullopt, std::nullopt); }),
              "Dowiazanie w sciezce KorvaneDB jest niedozwolone.");
    // An identity whose installation id is malformed is refused before anything on disk is
    // considered.
    KorvaneDbIdentity bad = id;
    bad.installationId = "x";
    EXPECT_EQ(MessageOf([&] { GetKorvaneDbPlan(bad, root, std::nullopt, std::nullopt); }),
              "Brak potwierdzonej tozsamosci instalacji szkoly.");
}

// Every case starts from a freshly written payload and changes exactly one thing. An empty message
// means the payload must pass.
TEST(AssertOwnedPayload, RefusesAnythingTheManifestDoesNotProve) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& payload, const fs::path& manifest)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"as built", [](auto&, auto&) {}, ""},
        {"extra file", [](const fs::path& p, auto&) { std::ofstream(p / "engine/bin/extra.dll") << "x"; },
         "Pakiet zawiera pliki spoza zweryfikowanego manifestu."},
        {"changed file", [](const fs::path& p, auto&) { std::ofstream(p / "SCHOOL.sql", std::ios::app) << "--"; },
         "Niezgodny SHA-256 pakietu bazy."},
        {"link inside",
         [](const fs::path& p, const fs::path& m) {
             // A link to a file outside the payload, placed inside it.
             fs::create_symlink("/etc/hostname", p / "timezones/link");
             (void)m;
         },
         "Dowiazania w pakiecie sa niedozwolone."},
        {"missing required",
         [](const fs::path& p, const fs::path& m) {
             // Removing the file and then rehashing leaves a manifest that matches the payload, so
             // only the required-files rule can refuse it.
             fs::remove(p / "KorvaneSRV/libmariadb.dll");
             RehashPayload(p, m);
         },
         "Niepelny pakiet: KorvaneSRV/libmariadb.dll"},
        {"other engine version",
         [](auto&, const fs::path& m) {
             std::string text = Slurp(m);
             // Eight is the length of "10.11.14"; only the version named in the manifest changes,
             // not any file.
             text.replace(text.find("10.11.14"), 8, "10.11.15");
             std::ofstream(m) << text;
         },
         "Nieobslugiwana wersja pakietu bazy/sterownika."},
        {"path outside",
         [](auto&, const fs::path& m) {
             std::string text = Slurp(m);
             // Ten is the length of "SCHOOL.sql"; the new entry climbs out of the payload folder.
             text.replace(text.find("SCHOOL.sql"), 10, "../SCHOOL.sql");
             std::ofstream(m) << text;
         },
         "Nieprawidlowy manifest pakietu bazy."},
    };
    // A new TempRoot for every case, so no change leaks into the next one.
    for (const auto& c : cases) {
        TempRoot root;
        auto [payload, manifest] = WriteTestPayload(root.Path());
        c.change(payload, manifest);
        std::string message = MessageOf([&] { AssertOwnedPayload(payload, manifest); });
        EXPECT_EQ(message, c.message.empty() ? "(no error)" : c.message) << c.what;
    }
}

// ---- a real instance -----------------------------------------------------

// Watches every process's command line for a secret while an operation runs.
class CommandLineWatch {
public:
    // The thread starts in the initialiser. thread_ is declared after every other member, so
    // secrets_, the flags and the counter exist before Run first reads them.
    explicit CommandLineWatch(std::function<std::vector<std::string>()> secrets)
        : secrets_(std::move(secrets)), thread_([this] { Run(); }) {}
    // Stopping in the destructor means the thread is joined before the object goes; destroying a
    // joinable std::thread would terminate the program.
    ~CommandLineWatch() { Stop(); }
    // Stop can be called twice: after the first join the thread is no longer joinable.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool Seen() const { return seen_; }
    int Scans() const { return scans_; }

private:
    // The secrets are asked for again on every pass, because the secret files appear only partway
    // through an install.
    void Run() {
        while (!stop_) {
            auto secrets = secrets_();
            std::error_code ec;
            // The error_code form keeps an unreadable /proc from throwing. Entries that are not
            // processes have no cmdline, and their read just yields an empty line.
            for (const auto& entry : fs::directory_iterator("/proc", ec)) {
                std::string line;
                try {
                    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
                    line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                } catch (const std::exception&) {
                    continue;  // the process ended while it was read
                }
                for (const auto& s : secrets) {
                    // Empty secrets are skipped, since an empty string is found in every line.
                    if (!s.empty() && line.find(s) != std::string::npos) seen_ = true;
                }
            }
            // The scan count lets the test prove the watch really ran many times while the install
            // went on.
            ++scans_;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::function<std::vector<std::string>()> secrets_;
    // Atomics, because the watcher writes these while the test thread reads them.
    std::atomic<bool> stop_{false}, seen_{false};
    std::atomic<int> scans_{0};
    std::thread thread_;
};

// One fresh install is watched and inspected in full: receipt, service, account, ownership,
// contents, the application account's rights, the SRV login and the logs. A second install must
// then reuse it.
TEST_F(DbTest, CreatesFromNothingWithoutASecretOnAnyCommandLineThenReuses) {
    const fs::path logFolder = root_.Path() / "logs";
    StartKorvaneSetupLog(Engine().log, logFolder);
    // Returns the secrets that exist at this moment. A file that is missing or cannot yet be read
    // is skipped, so early scans watch for fewer secrets.
    auto secrets = [&] {
        std::vector<std::string> found;
        for (const char* name : {"root.dpapi", "srv.dpapi"}) {
            try {
                if (fs::exists(Root() / "private" / name)) found.emplace_back(db::ReadDbSecret(Root() / "private" / name).View());
            } catch (const SetupError&) {
            }
        }
        return found;
    };
    CommandLineWatch watch(secrets);
    KorvaneDbPlan plan = Install();
    watch.Stop();
    EXPECT_FALSE(watch.Seen());
    // More than ten scans show the watch covered the install, not just an instant of it.
    EXPECT_GT(watch.Scans(), 10);

    EXPECT_EQ(plan.action, "create");
    auto receipt = db::ReadDbReceipt(Root());
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["status"], "ready");
    EXPECT_EQ((*receipt)["schema_complete"], true);
    // The receipt binds the configuration: its hash must be the current my.ini's.
    EXPECT_EQ((*receipt)["config_sha256"], Sha256FileHex(Root() / "my.ini"));
    // generic_string gives the root with forward slashes, the form written into my.ini.
    EXPECT_THAT(Slurp(Root() / "my.ini"), HasSubstr("datadir=" + Root().generic_string() + "/data\n"));
    auto service = Engine().services.serviceManager->Query("KorvaneDB");
    ASSERT_TRUE(service);
    EXPECT_EQ(service->binaryPath, plan.command);
    EXPECT_EQ(service->startType, platform::ServiceStartType::Automatic);
    EXPECT_EQ(service->account, "korvane-db");
    // Root's folders, the server account's own ones, and the server itself
    // running as that account (no login, no home).
    const auto account = platform::FindSystemAccount("korvane-db");
    ASSERT_TRUE(account);
    EXPECT_NE(account->uid, 0u);
    EXPECT_THAT(Slurp(root_.Path() / "etc/passwd"), HasSubstr(":/nonexistent:/usr/sbin/nologin\n"));
    // Expected mode and owners per folder. The root is 0750 for root with the account's group, so
    // the server may enter but not change it. private, engine and the SRV folder are root's alone,
    // and data, logs and tmp belong to the server's account.
    struct Owned {
        fs::path folder;
        unsigned mode, uid, gid;
    };
    const std::vector<Owned> owned = {
        {Root(), 0750, 0, account->gid},
        {Root() / "private", 0700, 0, 0},
        {Root() / "engine", 0755, 0, 0},
        {Root() / "data", 0700, account->uid, account->gid},
        {Root() / "logs", 0700, account->uid, account->gid},
        {Root() / "tmp", 0700, account->uid, account->gid},
        {SrvDir(), 0700, 0, 0},
    };
    for (const auto& o : owned) {
        struct stat st{};
        // lstat, so a link put in place of a folder is seen as a link and not followed.
        ASSERT_EQ(::lstat(o.folder.c_str(), &st), 0) << o.folder;
        EXPECT_EQ(st.st_mode & 0777, o.mode) << o.folder;
        EXPECT_EQ(st.st_uid, o.uid) << o.folder;
        EXPECT_EQ(st.st_gid, o.gid) << o.folder;
    }
    // The configuration, the receipt and the root secret must belong to root (uid 0), not to the
    // server's account.
    for (const char* file : {"my.ini", "installation.json", "private/root.dpapi"}) {
        struct stat st{};
        ASSERT_EQ(::lstat((Root() / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
    }
    {
        struct stat st{};
        ASSERT_EQ(::lstat((Root() / "data/mysql").c_str(), &st), 0);
        // The system tables' owner shows which account ran the initialisation.
        EXPECT_EQ(st.st_uid, account->uid) << "the initialisation ran as the server's account";
        const int server = Engine().services.serviceManager->Status("KorvaneDB").pid;
        ASSERT_GT(server, 0);
        const std::string status = Slurp("/proc/" + std::to_string(server) + "/status");
        const std::string uid = std::to_string(account->uid);
        // The Uid line lists real, effective, saved and filesystem ids; the first three must all
        // be the account's.
        EXPECT_THAT(status, HasSubstr("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t")) << "mariadbd runs as root";
        // The running server is the system package's binary, not anything from the payload.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/exe"), "/usr/sbin/mariadbd");
    }
    EXPECT_TRUE(LeftOptionFiles().empty());
    // The staging folder must be gone once the initialisation has been moved into place.
    EXPECT_FALSE(fs::exists(Root() / "data.initializing"));

    // Defaults, time zone and the application account with data rights only.
    EXPECT_EQ(SchoolQuery("SELECT wart FROM config WHERE kat='RCP' AND opis='STREFA_CZASOWA';"), "Europe/Warsaw");
    EXPECT_EQ(SchoolQuery("SELECT wart FROM config WHERE kat='korvane.schema' AND opis='org.ready';"), "0.9.7/26/78/6");
    // The time zone tables were loaded, so the named zone can be used.
    EXPECT_EQ(RootQuery("SELECT COUNT(*) FROM mysql.time_zone_name WHERE Name='Europe/Warsaw';"), "1");
    const std::string ini = Slurp(SrvDir() / "KorvaneSRV.ini");
    // The SRV's configuration points at loopback, the chosen port and the school database, with
    // the password stored in DPAPI form only.
    EXPECT_THAT(ini, HasSubstr("[mysql]\nserver=127.0.0.1\nport=" + std::to_string(plan.port) +
                               "\ndatabase=school_123456\nusername=korvane\npassword_dpapi=dpapi:"));
    EXPECT_TRUE(fs::exists(SrvDir() / "libmariadb.dll"));
    const SecretText srvSecret = db::ReadDbSecret(Root() / "private/srv.dpapi");
    {
        // Takes the root option text and swaps "user=root" (9 characters) for the application
        // account, so the same quoting rules apply to its password.
        std::string config(DbClientConfigText(srvSecret, plan.socket).View());
        config.replace(config.find("user=root"), 9, "user=korvane");
        const fs::path file = root_.Path() / "korvane.ini";
        // Created exclusively with 0600, so an existing file is never reused.
        platform::CreateFileExclusive(file, config, 0600);
        KorvaneDbClient app{Root() / "engine/bin/mariadb.exe", {"--defaults-file=" + file.string()}};
        EXPECT_EQ(QueryDb(app, "school_123456", "SELECT COUNT(*) FROM klasy;"), "0");
        // The account may read school data but not create tables: the server answers ERROR 1142.
        EXPECT_THAT(MessageOf([&] { QueryDb(app, "school_123456", "CREATE TABLE x (a INT);"); }),
                    HasSubstr("ERROR 1142"));
    }
    {
        // The reference school server logs in with what the installer wrote
        // for it and runs a query before it calls itself ready.
        const fs::path ini = root_.Path() / "srv-with-port.ini";
        // A [server] section is appended, so LoadSrvConfig finds a bind address and port next to
        // the installer's [mysql] section.
        std::ofstream(ini) << Slurp(SrvDir() / "KorvaneSRV.ini") << "[server]\nbind=127.0.0.1\nport=1\n";
        srv::SrvConfig config = srv::LoadSrvConfig(ini);
        srv::DatabaseLogin login{config.databasePort, config.databaseUser, config.databasePassword,
                                 config.databaseName};
        EXPECT_EQ(srv::QueryDatabase(login, "SELECT COUNT(*) FROM klasy"), "0");
        // Overrides the port and startup delay read from the file before the server is built.
        config.port = 0;
        config.startupMilliseconds = 0;
        srv::SchoolServer server(config, {});
        server.Start();
        // Polls up to 100 times 100 ms, about 10 s, for the server to report ready.
        for (int i = 0; i < 100 && !server.Ready(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.Health()["database_status"], "ok");
        server.Stop();

        struct Case {
            std::string what;
            std::function<void(srv::DatabaseLogin&)> change;
            std::string message;
        };
        const std::vector<Case> cases = {
            {"wrong password", [](auto& l) { l.password += "x"; },
             "Baza serwera szkoly odmowila: ERROR 1045: Access denied for user 'korvane'@'localhost' (using password: YES)"},
            {"other database", [](auto& l) { l.database = "mysql"; },
             "Baza serwera szkoly odmowila: ERROR 1044: Access denied for user 'korvane'@'localhost' to database 'mysql'"},
            {"no listener", [](auto& l) { l.port = SpareTestPort(); },
             "Baza serwera szkoly nie odpowiada na porcie " + std::to_string(SpareTestPort()) + "."},
        };
        for (const auto& c : cases) {
            srv::DatabaseLogin changed = login;
            c.change(changed);
            EXPECT_EQ(MessageOf([&] { srv::QueryDatabase(changed, "SELECT 1"); }), c.message) << c.what;
        }
        // The application account cannot read the server's own user table.
        EXPECT_THAT(MessageOf([&] { srv::QueryDatabase(login, "SELECT * FROM mysql.user"); }), HasSubstr("ERROR 1142"));
    }
    // Neither the installer's log nor the service's log may contain either secret.
    for (const auto& secret : secrets()) {
        EXPECT_EQ(Slurp(logFolder / "KorvaneSETUP-install.log").find(secret), std::string::npos);
        EXPECT_EQ(Slurp(Engine().services.serviceManager->LogPath("KorvaneDB")).find(secret), std::string::npos);
    }

    // Again: the same instance is reused, nothing created or reset.
    const std::string rootBefore = Slurp(Root() / "private/root.dpapi");
    EXPECT_EQ(Install().action, "reuse");
    EXPECT_EQ(Slurp(Root() / "private/root.dpapi"), rootBefore);
    // The reused instance passes the schema check against the payload and manifest, and the access
    // check.
    AssertKorvaneDbSchema(Engine(), TestIdentity(), Root(), payload_, manifest_);
    AssertKorvaneDbAccess(Engine(), TestIdentity(), Root());
    EXPECT_TRUE(LeftOptionFiles().empty());
}

// The seeded template has a receipt that is still installing, so the first install resumes and the
// second reuses. Each case then changes one confirmed file and must be refused.
TEST_F(DbTest, ReuseRefusesWhatItCannotProve) {
    SeedFromTemplate();
    EXPECT_EQ(Install().action, "resume");
    EXPECT_EQ(Install().action, "reuse");

    struct Case {
        std::string what;
        fs::path file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"changed engine file", Root() / "engine/bin/mariadb.exe",
         "Zmieniony silnik KorvaneDB; wymagane kontrolowane odtworzenie."},
        {"changed my.ini", Root() / "my.ini", "Konfiguracja KorvaneDB nie zgadza sie z potwierdzona instalacja."},
    };
    for (const auto& c : cases) {
        const std::string original = Slurp(c.file);
        // Appending a line changes the file's hash but nothing else.
        std::ofstream(c.file, std::ios::app) << "\n# changed\n";
        EXPECT_EQ(MessageOf([&] { Install(); }), c.message) << c.what;
        // The original is written back truncated and in binary, so the next case sees the
        // confirmed bytes again.
        std::ofstream(c.file, std::ios::binary | std::ios::trunc) << original;
    }
    // An upgrade of the MariaDB package since the installation: the
    // receipt names an engine that is no longer the installed one.
    const std::string receipt = Slurp(Root() / "installation.json");
    // Appending "0" keeps each field a string but makes it differ from the engine in use. The
    // receipt is written back after each case.
    for (const char* member : {"engine_version", "engine_sha256"}) {
        Json upgraded = Json::parse(receipt);
        upgraded[member] = JsonString(upgraded, member) + "0";
        db::WriteDbReceipt(Root(), upgraded);
        EXPECT_EQ(MessageOf([&] { Install(); }), "Zmieniony silnik KorvaneDB; wymagane kontrolowane odtworzenie.")
            << member;
        db::WriteDbReceipt(Root(), Json::parse(receipt));
    }
    // Another school is refused, and the receipt stays byte for byte what it was.
    EXPECT_EQ(MessageOf([&] { Install(OtherSchool()); }), "KorvaneDB nie jest potwierdzona instalacja tej szkoly.");
    EXPECT_EQ(Slurp(Root() / "installation.json"), receipt);
    EXPECT_EQ(Install().action, "reuse");
    EXPECT_TRUE(LeftOptionFiles().empty());
}

// The engine is Debian's server program, not the payload's launcher: its
// package's version and its own bytes, and only while it is the package's
// unchanged file.
TEST(GetKorvaneDbEngine, IsTheInstalledServerProgramOfItsPackage) {
    // With the default source the engine's version and hash are those of the system package's
    // server binary.
    const KorvaneDbEngine engine = GetKorvaneDbEngine();
    EXPECT_EQ(engine.version, platform::InstalledPackageVersion("mariadb-server-core"));
    EXPECT_EQ(engine.sha256, Sha256FileHex("/usr/sbin/mariadbd"));
    KorvaneDbEngineSource client;
    client.server = "/usr/bin/mariadb";  // a program of another package
    EXPECT_EQ(MessageOf([&] { GetKorvaneDbEngine(client); }),
              "Serwer MariaDB /usr/bin/mariadb nie jest niezmienionym plikiem pakietu mariadb-server-core; zainstaluj "
              "pakiet ponownie.");
    KorvaneDbEngineSource removed;
    // A package name that is not installed is refused with the same kind of sentence.
    removed.package = "mariadb-server-core-10.3";
    EXPECT_THAT(MessageOf([&] { GetKorvaneDbEngine(removed); }), HasSubstr("nie jest niezmienionym plikiem pakietu"));
}

// A service under the installer's name that it did not create must never be stopped, rewritten or
// taken over.
TEST_F(DbTest, AForeignServiceOfTheSameNameIsNeverStoppedOrTakenOver) {
    platform::ServiceConfig foreign;
    foreign.name = "KorvaneDB";
    foreign.binaryPath = "\"/bin/sleep\" 60";
    Engine().services.serviceManager->Create(foreign);
    Engine().services.serviceManager->Start("KorvaneDB");
    const int pid = Engine().services.serviceManager->Status("KorvaneDB").pid;
    // No receipt yet: the existing service alone proves nothing.
    EXPECT_EQ(MessageOf([&] { Install(); }),
              "Brak potwierdzenia instalacji KorvaneDB; bez przejmowania obcej uslugi.");
    SeedFromTemplate();
    // With a seeded receipt the service's command differs from the recorded one, so the service is
    // foreign.
    EXPECT_EQ(MessageOf([&] { Install(); }), "Nieznana instalacja KorvaneDB. Bez przejmowania obcej uslugi.");
    // The same pid and the same command show the service was neither restarted nor reconfigured.
    EXPECT_EQ(Engine().services.serviceManager->Status("KorvaneDB").pid, pid);
    EXPECT_EQ(Engine().services.serviceManager->Query("KorvaneDB")->binaryPath, foreign.binaryPath);
}

// The next run must resume: it sets the half-made folder aside, makes new secrets, and chooses
// another port because the planned one is taken.
TEST_F(DbTest, AnInterruptedInitialisationNeverBlocksTheNextAttempt) {
    // Killed while the data folder was being initialised: the half-made
    // folder stands aside and the data folder itself is still empty.
    SeedFromTemplate();
    fs::remove_all(Root() / "data");
    fs::create_directories(Root() / "data");
    fs::create_directories(Root() / "data.initializing/mysql");
    std::ofstream(Root() / "data.initializing/ibdata1") << "half";
    fs::remove(Root() / "private/root.dpapi");
    fs::remove(Root() / "private/srv.dpapi");
    // Meanwhile another program took the port the plan had chosen.
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;  // an earlier test's connections may linger in TIME_WAIT
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(TestDbPort()));
    // Bound on loopback only, the address a server of this installation would use.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);
    // The action is checked inside, and the outer result shows whether anything was thrown.
    const std::string plan = MessageOf([&] {
        EXPECT_EQ(InstallKorvaneDb(Engine(), TestIdentity(), Root(), payload_, manifest_, SrvDir(),
                                   [] { return SpareTestPort(); }).action,
                  "resume");
    });
    ::close(squatter);
    EXPECT_EQ(plan, "(no error)");
    auto receipt = db::ReadDbReceipt(Root());
    EXPECT_EQ((*receipt)["status"], "ready");
    // The receipt and my.ini both carry the newly chosen port instead of the taken one.
    EXPECT_EQ((*receipt)["port"], SpareTestPort());
    EXPECT_THAT(Slurp(Root() / "my.ini"), HasSubstr("\nport=" + std::to_string(SpareTestPort()) + "\n"));
    EXPECT_FALSE(fs::exists(Root() / "data.initializing"));
    // The schema was imported into the fresh data: the table exists and is empty.
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM org_lata_szkolne;"), "0");
}

// A local user who takes the database's loopback port while the server is
// down is no server of ours: the installer talks to its own server through
// the socket in the private root, so the squatter receives nothing at all,
// and the server that cannot listen ends the installation.
TEST_F(DbTest, ASquatterOnTheDatabasePortReceivesNothingAndTheInstallationFails) {
    // Installed once, then the server is stopped, so its port is free for the squatter.
    Install();
    Engine().services.serviceManager->Stop("KorvaneDB", std::chrono::milliseconds(10'000));
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(TestDbPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(squatter, 8), 0);
    // It answers like a server would and logs what it receives.
    std::atomic<bool> done{false};
    std::string received;
    int connections = 0;
    // Polls with a 50 ms timeout, so it notices done soon after the install returns.
    std::thread fake([&] {
        while (!done) {
            pollfd p{squatter, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int client = ::accept(squatter, nullptr, nullptr);
            if (client < 0) continue;
            ++connections;
            // It writes a fixed reply and then reads until the client closes, so anything sent to
            // it would show up in received.
            [[maybe_unused]] auto w = ::write(client, "J\0\0\0\x0a" "10.11.14-MariaDB\0", 22);
            char buffer[4096];
            for (ssize_t got; (got = ::read(client, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
            ::close(client);
        }
    });
    const std::string message = MessageOf([&] { Install(); });
    done = true;
    fake.join();
    ::close(squatter);
    // The install ends with the installer's message for a server that ended.
    EXPECT_EQ(message, db::kDbEnded);
    // No connection ever reached the squatter; on failure whatever it received is printed.
    EXPECT_EQ(connections, 0) << received;
    EXPECT_EQ(received, "");
    EXPECT_TRUE(LeftOptionFiles().empty());
    // With the port free again the same installation goes on.
    EXPECT_EQ(Install().action, "reuse");
}

// A process on the socket that is not the service's own gets no password.
TEST(DbListener, OnlyTheServicesOwnProcessIsTrusted) {
    TempRoot root;
    const fs::path folder = root.Path() / "db";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path socketFolder = folder / "tmp";  // the server's own folder
    fs::create_directories(socketFolder);
    ::chmod(socketFolder.c_str(), 0700);
    const fs::path socketPath = socketFolder / "mysqld.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    // A service manager that reports the service's pid as given.
    struct OneService : platform::ServiceManager {
        int pid = 0;
        std::optional<platform::ServiceConfig> Query(std::string_view) override { return platform::ServiceConfig{}; }
        void Create(const platform::ServiceConfig&) override {}
        void SetStartType(std::string_view, platform::ServiceStartType) override {}
        void SetFailureActions(std::string_view, const std::vector<unsigned>&, unsigned) override {}
        void SetFailureActionsOnNonCrash(std::string_view, bool) override {}
        void Start(std::string_view) override {}
        void Stop(std::string_view, std::chrono::milliseconds) override {}
        platform::ServiceStatus Status(std::string_view) override {
            // A positive pid means running, anything else stopped.
            return {pid > 0 ? platform::ServiceState::Running : platform::ServiceState::Stopped, pid};
        }
        void Delete(std::string_view) override {}
        std::vector<std::string> List() override { return {}; }
        fs::path LogPath(std::string_view) override { return {}; }
    };
    auto engine = NewDbTestEngine({});
    auto services = std::make_unique<OneService>();
    OneService& service = *services;
    engine->services.serviceManager = std::move(services);
    KorvaneDbPlan plan;
    plan.root = folder;
    plan.socket = socketPath;

    // A pid that is not this process, so the socket's listener and the service differ.
    service.pid = ::getpid() + 100000;  // another process runs as the service
    EXPECT_EQ(MessageOf([&] { db::AwaitOwnDbListener(*engine, plan); }),
              "Gniazdo " + socketPath.string() + " nie nalezy do uruchomionej uslugi KorvaneDB; nie przekazano hasla bazy.");
    // The service is stopped, yet the socket answers: still no password.
    service.pid = 0;  // the service is not running, yet something answers
    EXPECT_THAT(MessageOf([&] { db::AwaitOwnDbListener(*engine, plan); }), HasSubstr("nie przekazano hasla bazy"));
    service.pid = ::getpid();  // the service is the listener
    EXPECT_EQ(MessageOf([&] { db::AwaitOwnDbListener(*engine, plan); }), "(no error)");
    // The chmod and chown cases need root, so they run only with effective uid 0.
    if (::geteuid() == 0) {
        // Only root or the server's account may put a socket in its folder.
        const std::string refused = "Katalog gniazda KorvaneDB " + socketFolder.string() +
                                    " moze zmienic inny uzytkownik; nie przekazano hasla bazy.";
        ::chmod(socketFolder.c_str(), 0733);
        EXPECT_EQ(MessageOf([&] { db::AwaitOwnDbListener(*engine, plan); }), refused) << "others may write";
        ::chmod(socketFolder.c_str(), 0700);
        // Gives the folder to an account other than the server's, which is also refused.
        ASSERT_EQ(::chown(socketFolder.c_str(), 64005, 64005), 0);
        EXPECT_EQ(MessageOf([&] { db::AwaitOwnDbListener(*engine, plan); }), refused) << "another account's";
        // Creates or finds the server's account and hands it the folder, which is accepted.
        const auto account = platform::EnsureSystemAccount(kKorvaneDbAccount, "KorvaneDB");
        ASSERT_EQ(::chown(socketFolder.c_str(), account.uid, account.gid), 0);
        EXPECT_EQ(MessageOf([&] { db::AwaitOwnDbListener(*engine, plan); }), "(no error)") << "the server's own";
    }
    ::close(listener);
}

// The tools of a killed run go on writing in the half-made folder for a
// while: the next attempt waits for them on the engine's clock and then
// initialises afresh; tools that never end are reported plainly at the bound.
TEST_F(DbTest, AKilledRunsInitialisationStillWritingIsWaitedFor) {
    SeedFromTemplate();
    fs::remove_all(Root() / "data");
    fs::create_directories(Root() / "data");
    fs::create_directories(Root() / "data.initializing");
    std::ofstream(Root() / "data.initializing/ibdata1") << "half";
    fs::remove(Root() / "private/root.dpapi");
    fs::remove(Root() / "private/srv.dpapi");
    const auto startHolder = [&] {
        // Holds a file of the half-made folder open, as the killed run's tool does.
        auto holder = platform::Process::Start(
            {"/bin/sh", {"-c", "exec 3<\"$0\"; exec sleep 600", (Root() / "data.initializing/ibdata1").string()}});
        // Waits up to 200 times 10 ms until the holder shows as using the folder, so the install
        // never starts before it does.
        for (int i = 0; i < 200 && platform::ProcessesUsing(Root() / "data.initializing").empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return holder;
    };

    // A clock whose pauses pass instantly; the holder ends at the given pause.
    struct EndingClock : platform::ManualClock {
        platform::Process* holder = nullptr;
        std::size_t endAt = 0;
        void Pause(std::chrono::milliseconds duration) override {
            platform::ManualClock::Pause(duration);
            // Terminates exactly when the count reaches endAt, then waits for it to end before the
            // install goes on.
            if (holder && Pauses().size() == endAt) {
                holder->Terminate(0);
                holder->Wait(5s);
            }
            // Once the holder has ended, the database start that follows takes real
            // time: its readiness pauses must last, or a loaded machine runs out of attempts.
            if (holder && Pauses().size() > endAt) platform::SystemClock().Pause(duration);
        }
    };
    {
        platform::Process holder = startHolder();
        EndingClock clock;
        // The engine uses the instant clock, so the whole wait passes in no real time.
        auto engine = NewDbTestEngine(ServiceFolder(), clock);
        EXPECT_EQ(MessageOf([&] {
                      InstallKorvaneDb(*engine, TestIdentity(), Root(), payload_, manifest_, SrvDir(),
                                       [] { return TestDbPort(); });
                  }),
                  "Poprzednia inicjalizacja KorvaneDB jeszcze trwa. Zachowano dane; ponow instalacje za chwile.");
        // The give-up point is counted in pauses of the engine's clock, so it is exact however
        // slow the machine.
        EXPECT_EQ(clock.Pauses().size(), 239u);
        // A folder still in use is kept, never removed under a running tool.
        EXPECT_TRUE(fs::exists(Root() / "data.initializing/ibdata1")) << "a folder in use was removed";
        // Ends the first holder, so the second part starts with no process using the folder.
        holder.Terminate(0);
        holder.Wait(5s);
    }
    platform::Process holder = startHolder();
    EndingClock clock;
    clock.holder = &holder;
    // The holder ends at the third pause; the install waits until then and then initialises
    // afresh.
    clock.endAt = 3;
    auto engine = NewDbTestEngine(ServiceFolder(), clock);
    EXPECT_EQ(MessageOf([&] {
                  InstallKorvaneDb(*engine, TestIdentity(), Root(), payload_, manifest_, SrvDir(),
                                   [] { return TestDbPort(); });
              }),
              "(no error)");
    EXPECT_EQ((*db::ReadDbReceipt(Root()))["status"], "ready");
    EXPECT_FALSE(fs::exists(Root() / "data.initializing"));
}

TEST_F(DbTest, ResumeNeverReinitialisesOrResetsData) {
    SeedFromTemplate();
    fs::remove(Root() / "private/srv.dpapi");
    // Initialised data without the SRV secret is refused: it is neither re-initialised nor given
    // new passwords.
    EXPECT_EQ(MessageOf([&] { Install(); }), "Brak sekretu juz zainicjowanej bazy; nie resetowano danych ani hasel.");

    // Tears the fixture down by hand, so the root can be removed and seeded afresh within the same
    // test.
    TearDown();
    fs::remove_all(Root());
    SeedFromTemplate();
    fs::create_directories(Root() / "data.other");
    fs::remove_all(Root() / "data/mysql");
    // Data that lacks its system tables is kept for repair, and no second initialisation is made.
    EXPECT_EQ(MessageOf([&] { Install(); }),
              "Niepelny katalog danych: zachowano go do naprawy, bez ponownej inicjalizacji.");
    EXPECT_TRUE(fs::exists(Root() / "data/ibdata1"));
}

TEST_F(DbTest, AHalfImportedSchemaIsMarkedIncompleteAndImportedAgain) {
    SeedFromTemplate();
    Install();
    // Drops one table and one procedure to make the schema incomplete; the inserted row then
    // checks that repair keeps data.
    SchoolQuery("DROP TABLE org_rady; DROP PROCEDURE org_rok_otworz;");
    SchoolQuery("INSERT INTO klasy(nazwa) VALUES ('1A');");

    const Json receipt = *db::ReadDbReceipt(Root());
    const SecretText secret = db::ReadDbSecret(Root() / "private/root.dpapi");
    DbClientOptionFile options(root_.Path() / "c.ini", secret, Root() / "tmp/mysqld.sock");
    const KorvaneDbClient client{Root() / "engine/bin/mariadb.exe", options.Arguments()};
    const std::string ddl = Slurp(payload_ / "SCHOOL.sql");
    try {
        ConfirmKorvaneSchoolSchema(Engine(), client, "school_123456", ddl);
        // Reached only if the confirmation did not throw.
        FAIL() << "an incomplete schema was confirmed";
    } catch (const SetupError& e) {
        // Marks the error as one a new import repairs, unlike refusals that need a person.
        EXPECT_TRUE(IsSchemaIncomplete(e));
        EXPECT_STREQ(e.what(), "Niekompletna struktura szkolnej bazy (TABLE). Zachowano dane; wznow aktualizacje przez SETUP.");
    }
    // The public schema check reaches the same verdict.
    EXPECT_THROW(AssertKorvaneDbSchema(Engine(), TestIdentity(), Root(), payload_, manifest_), SetupError);

    // A reuse sees the incomplete schema and imports again; the row in klasy survives.
    EXPECT_EQ(Install().action, "reuse");  // repairs by importing again
    ConfirmKorvaneSchoolSchema(Engine(), client, "school_123456", ddl);
    EXPECT_EQ(SchoolQuery("SELECT nazwa FROM klasy;"), "1A");

    // H20: a lower-case group fails even though column and CHECK are right.
    SchoolQuery("SET SESSION check_constraint_checks=0; INSERT INTO klasyucz VALUES (1,1,'a');");
    // The session above turned CHECK off, so a row the constraint refuses is stored, and the probe
    // looks at data, not only at column and constraint.
    try {
        ConfirmKorvaneSchoolSchema(Engine(), client, "school_123456", ddl);
        FAIL();
    } catch (const SetupError& e) {
        EXPECT_TRUE(IsSchemaIncomplete(e));
        EXPECT_THAT(e.what(), HasSubstr("H20"));
    }
}

// Every feature probe against a database that has the feature, then with one
// thing of it broken: each break is found by its own probe and marked for a
// new import; the staff records' migration notes reach the log. The probes
// run in order, so breaks made from the last scope to the first are each the
// first one found, and one database serves every case.
TEST_F(DbTest, EveryFeatureProbeConfirmsItsScopeAndFindsItsBreak) {
    SeedFromTemplate();
    Install();
    const std::string ddl = Slurp(SourceDir() / "tests/modules/fixtures/school-features.sql");
    const Json receipt = *db::ReadDbReceipt(Root());
    const SecretText secret = db::ReadDbSecret(Root() / "private/root.dpapi");
    DbClientOptionFile options(root_.Path() / "c.ini", secret, Root() / "tmp/mysqld.sock");
    const KorvaneDbClient client{Root() / "engine/bin/mariadb.exe", options.Arguments()};

    RootQuery("CREATE DATABASE school_7 CHARACTER SET utf8mb4;");
    RootQuery(ddl, "school_7");
    // The returned path is the log these confirmations write to.
    const fs::path logFile = StartKorvaneSetupLog(Engine().log, root_.Path() / "logs");
    EXPECT_EQ(MessageOf([&] { ConfirmKorvaneSchoolSchema(Engine(), client, "school_7", ddl); }), "(no error)");
    // The migration notes, with their codes, reach the log even though the check passes.
    EXPECT_THAT(Slurp(logFile), HasSubstr("Kartoteka Pracownicy zawiera uwagi do wyjasnienia; nie scalono ani nie "
                                          "nadpisano kont. 1: BRAK_PESEL 2: DUPLIKAT_EMAIL"));
    // Notes that cannot be read are a warning, never a stop of the check.
    RootQuery("ALTER TABLE pracownicy_migracja_uwagi RENAME COLUMN kod TO kod_inny;", "school_7");
    // With the notes' column renamed they cannot be read: the check still passes and only warns.
    EXPECT_EQ(MessageOf([&] { ConfirmKorvaneSchoolSchema(Engine(), client, "school_7", ddl); }), "(no error)");
    EXPECT_THAT(Slurp(logFile), HasSubstr("Nie odczytano uwag kartoteki Pracownicy"));
    // The column is put back before the cases run.
    RootQuery("ALTER TABLE pracownicy_migracja_uwagi RENAME COLUMN kod_inny TO kod;", "school_7");

    struct Case {
        const char* scope;
        const char* breaking;
        const char* message;
    };
    // Listed in the order the probes run.
    const Case cases[] = {
        {"H27.26", "CREATE OR REPLACE VIEW sal_osoby AS SELECT DISTINCT id, nazwisko FROM pracownicy;",
         "Nie potwierdzono wspolnej kartoteki pracownikow H27.26. Nie zakonczono aktualizacji."},
        {"H27.19", "UPDATE srv_wydarzenia_dopisania_kontrakt SET kontrakt='EVENT_MEMBER_APPEND_H2719_V0';",
         "Nie potwierdzono kontraktu dopisywania uczniów H27.19. Nie zakończono aktualizacji."},
        {"PIN 110", "ALTER TABLE wydarzenia_ucz ADD COLUMN rejestracja_pin_szyfr VARBINARY(64) NULL;",
         "Nie zakonczono aktualizacji szkolnej bazy do uproszczonego PIN 110. Zachowano dane; wznow aktualizacje "
         "przez SETUP."},
        {"H21", "ALTER TABLE test DROP CONSTRAINT ck_test_bank_publikacja;",
         "Niekompletny bank zadan H21. Zachowano dane; wznow pelny import przez SETUP."},
        {"H23", "DELETE FROM stol_deklaracje_operacje;",
         "Nie zakonczono aktualizacji kartoteki i deklaracji posilkow H23. Zachowano dane; wznow aktualizacje przez "
         "SETUP."},
        {"H24", "CREATE TABLE sal_makieta_sale (id INT PRIMARY KEY);",
         "Nie zakonczono aktualizacji pomieszczen H24. Zachowano dane; wznow pelny import przez SETUP."},
        {"H25",
         "ALTER TABLE korvane_rejestracje DROP CONSTRAINT ck_mr_wynik, ADD CONSTRAINT ck_mr_wynik CHECK (kod IS NULL "
         "OR CHAR_LENGTH(kod) = 6);",
         "Nie zakonczono aktualizacji rejestracji H25. Zachowano dane; wznow pelny import przez SETUP."},
        {"H26", "ALTER TABLE srv_zadania_wersje DROP COLUMN aktywowano_at;",
         "Nie zakonczono pelnej aktualizacji H26. Zachowano dane; wznow pelny import przez SETUP."},
        {"H27",
         "DROP TRIGGER trg_107_srv_uu_insert; CREATE TRIGGER trg_107_srv_uu_insert AFTER INSERT ON "
         "srv_anulowania_pozycje FOR EACH ROW SET @korvane_note = 'inny';",
         "Nie zakonczono aktualizacji H27 dla anulowania zamowien. Zachowano dane; wznow pelny import przez SETUP."},
        {"H27.1",
         "DROP TRIGGER trg_108_sco_update; CREATE TRIGGER trg_108_sco_update BEFORE UPDATE ON srv_cwiczenia_operacje "
         "FOR EACH ROW SET @korvane_note = '110: H27_LOCAL_CANCEL_RECEIPT H27_UNSENT_CANCEL_SCOPE "
         "H27_4_SCHOOL_CONFIRMED_PERIOD_REQUIRED';",
         "Nie zakonczono aktualizacji H27.1 dla anulowania niewyslanego wyboru. Zachowano dane; wznow pelny import "
         "przez SETUP."},
        {"H27.4", "ALTER TABLE wydarzenia MODIFY start_at DATETIME NULL;",
         "Nie zakonczono aktualizacji H27.4 okresow cwiczen od akceptacji. Zachowano dane; wznow aktualizacje przez "
         "SETUP."},
        {"H27.5",
         "ALTER TABLE srv_cwiczenia_operacje MODIFY oferta_kod VARCHAR(50) CHARACTER SET utf8mb4 COLLATE "
         "utf8mb4_general_ci NULL;",
         "Nie zakonczono aktualizacji H27.5 zapisu oferty cwiczen. Zachowano dane; wznow aktualizacje przez SETUP."},
        {"H27.8",
         "ALTER TABLE srv_cwiczenia_operacje DROP CONSTRAINT ck_sco_wybor_oferty, ADD CONSTRAINT ck_sco_wybor_oferty "
         "CHECK (okres_dni_od_akceptacji IS NULL OR (okres_dni_od_akceptacji IN (7,365) AND okres_granica_utc IS NOT "
         "NULL));",
         "Nie zakonczono aktualizacji H27.8 oferty 30 dni. Zachowano dane; wznow aktualizacje przez SETUP."},
        {"H27.9", "ALTER TABLE srv_zadania_wersje MODIFY anulowanie_lokalne TINYINT(1) NULL DEFAULT 0;",
         "Nie zakonczono aktualizacji H27.9 anulowania ZADAN. Zachowano dane; wznow aktualizacje przez SETUP."},
        {"H20", "SET SESSION check_constraint_checks=0; INSERT INTO klasyucz VALUES (1, 1, 'a');",
         "Nie zakonczono aktualizacji grup klasy H20: wymagana klasyucz.grupa oraz CHECK. Zachowano dane; wznow "
         "aktualizacje przez SETUP."},
    };
    // Breaks from the last case to the first, keeping earlier breaks. Each new break is in a scope
    // probed before all the broken ones, so it is found first. For example, the first pass breaks
    // H20 and must get the H20 message; the next breaks H27.9 while H20 stays broken, and the
    // H27.9 message comes first.
    for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
        SCOPED_TRACE(c->scope);
        RootQuery(c->breaking, "school_7");
        try {
            ConfirmKorvaneSchoolSchema(Engine(), client, "school_7", ddl);
            // ADD_FAILURE keeps the loop going, so one confirmed scope does not hide the rest.
            ADD_FAILURE() << "a broken scope was confirmed";
        } catch (const SetupError& e) {
            EXPECT_STREQ(e.what(), c->message);
            EXPECT_TRUE(IsSchemaIncomplete(e));
        }
    }
    // Removes the extra database at the end.
    RootQuery("DROP DATABASE school_7;");
}

// The school's shared layout is confirmed with the organisation scope, in
// both of its shapes; a missing guard in the file or in the database stops
// it and leaves no completion row.
TEST_F(DbTest, TheSharedLayoutIsConfirmedWithTheOrganisation) {
    SeedFromTemplate();
    Install();
    const Json receipt = *db::ReadDbReceipt(Root());
    const SecretText secret = db::ReadDbSecret(Root() / "private/root.dpapi");
    DbClientOptionFile options(root_.Path() / "c.ini", secret, Root() / "tmp/mysqld.sock");
    const KorvaneDbClient client{Root() / "engine/bin/mariadb.exe", options.Arguments()};
    const std::string school = Slurp(payload_ / "SCHOOL.sql");
    // One guard line: a BEFORE UPDATE trigger on the given table.
    const auto guard = [](const std::string& name, const std::string& table) {
        return "CREATE TRIGGER " + name + " BEFORE UPDATE ON " + table + " FOR EACH ROW SET @korvane_note = 'm';\n";
    };
    const std::string tables =
        "CREATE TABLE IF NOT EXISTS sal_makieta (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
        "CREATE TABLE IF NOT EXISTS sal_makieta_grupy (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
        "CREATE TABLE IF NOT EXISTS sal_makieta_sale (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
        "CREATE TABLE IF NOT EXISTS sal_sale (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
        "CREATE PROCEDURE sal_makieta_rozpocznij_zapis(IN p INT) SQL SECURITY INVOKER SELECT p;\n";
    // Seven guards over three tables. The database gets these plus one on sal_sale, which only the
    // marker shape of the file asks for.
    const std::string guards = guard("trg_sal_makieta_a", "sal_makieta") + guard("trg_sal_makieta_b", "sal_makieta") +
                               guard("trg_sal_makieta_c", "sal_makieta") +
                               guard("trg_sal_makieta_grupy_a", "sal_makieta_grupy") +
                               guard("trg_sal_makieta_grupy_b", "sal_makieta_grupy") +
                               guard("trg_sal_makieta_sale_a", "sal_makieta_sale") +
                               guard("trg_sal_makieta_sale_b", "sal_makieta_sale");
    SchoolQuery(tables + guards + guard("trg_sal_sale_h24_update", "sal_sale"));
    const auto confirm = [&](const std::string& ddl) {
        return MessageOf([&] { ConfirmKorvaneOrganizationSchema(Engine(), client, "school_123456", ddl); });
    };
    // The completion row a successful organisation check leaves.
    const std::string readyRow = "SELECT COUNT(*) FROM config WHERE kat='korvane.schema' AND opis='org.ready';";

    // The plain shape: the file holds the tables and seven guards, all of them present in the
    // database.
    EXPECT_EQ(confirm(school + tables + guards), "(no error)");
    EXPECT_EQ(SchoolQuery(readyRow), "1");
    // The shape with the H24 marker also passes with everything present.
    EXPECT_EQ(confirm(school + "-- fk_sal_sale_grupa_h24\n" + tables + guards), "(no error)");

    // Cuts the last CREATE TRIGGER from the file, leaving six guards.
    const std::string sixGuards = guards.substr(0, guards.rfind("CREATE TRIGGER"));
    EXPECT_EQ(confirm(school + tables + sixGuards), "Niekompletny zakres ochrony makiety szkoly.");
    // The failed check leaves no completion row.
    EXPECT_EQ(SchoolQuery(readyRow), "0");
    SchoolQuery("DROP TRIGGER trg_sal_makieta_sale_b;");
    // With one guard gone from the database, the plain shape fails even though the file is whole.
    EXPECT_EQ(confirm(school + tables + guards), "Nie zakonczono aktualizacji wspolnej makiety szkoly.");
    // The marker shape still passes without that guard.
    EXPECT_EQ(confirm(school + "-- fk_sal_sale_grupa_h24\n" + tables + guards), "(no error)");
    SchoolQuery("DROP TRIGGER trg_sal_sale_h24_update;");
    // Without the sal_sale guard the marker shape fails too, so each shape requires its own set of
    // guards.
    EXPECT_EQ(confirm(school + "-- fk_sal_sale_grupa_h24\n" + tables + guards),
              "Nie zakonczono aktualizacji wspolnej makiety szkoly.");
}

// Runs with no database at all. A DDL whose table inventory is empty is refused before any query;
// any other DDL gets as far as the first query, which fails.
TEST(ConfirmKorvaneSchoolSchema, InventoryFollowsCreatesAndDrops) {
    // Without a database the first query fails; what matters is that an
    // empty inventory is refused before any query runs.
    auto owned = NewDbTestEngine({});
    KorvaneEngine& engine = *owned;
    KorvaneDbClient none{"/nonexistent/mariadb.exe", {}};
    EXPECT_EQ(MessageOf([&] {
                  // A table created and then dropped leaves the inventory empty.
                  ConfirmKorvaneSchoolSchema(engine, none, "school_1",
                                             "CREATE TABLE t (a INT);\nDROP TABLE IF EXISTS t;\n");
              }),
              "Brak tabel w zatwierdzonym SCHOOL.sql.");
    // This name is refused before the inventory is looked at.
    EXPECT_EQ(MessageOf([&] { ConfirmKorvaneSchoolSchema(engine, none, "school_x", "CREATE TABLE t (a INT);"); }),
              "Nieprawidlowa nazwa bazy szkolnej.");

    // Which lines the inventory counts: a table it finds gets past the empty
    // inventory to the first query (which fails here without a database).
    const std::string empty = "Brak tabel w zatwierdzonym SCHOOL.sql.";
    // Counted: keyword in any case, leading blanks, IF NOT EXISTS, backticks, a name at the line's
    // end, OR REPLACE. Not counted: TEMPORARY, commented lines, qualified names, names starting
    // with a digit, tables dropped later, and views.
    const std::pair<const char*, bool> cases[] = {
        {"create table t (a INT);", true},
        {"  CREATE TABLE IF NOT EXISTS `t`(a INT);", true},
        {"\tCREATE TABLE t", true},  // the name at the line's end
        {"CREATE TABLE t;", true},
        {"CREATE TEMPORARY TABLE t (a INT);", false},
        {"-- CREATE TABLE t (a INT);", false},
        {"CREATE TABLE db.t (a INT);", false},
        {"CREATE TABLE 1t (a INT);", false},
        {"CREATE TABLE t_old (a INT);\nDROP TABLE IF EXISTS `t_old`;", false},
        {"CREATE TABLE t (a INT);\nDROP VIEW IF EXISTS t;", true},  // a view of the name drops no table
        {"CREATE OR REPLACE ALGORITHM = MERGE SQL SECURITY INVOKER VIEW v AS SELECT 1;", false},
        {"CREATE OR REPLACE TABLE t (a INT);", true},
    };
    for (const auto& [ddl, found] : cases) {
        const std::string message = MessageOf([&] { ConfirmKorvaneSchoolSchema(engine, none, "school_1", ddl); });
        // The message is the empty-inventory one exactly when no table was found, and it is never
        // "(no error)" because the first query cannot succeed.
        EXPECT_EQ(message == empty, !found) << ddl << ": " << message;
        EXPECT_NE(message, "(no error)") << ddl;
    }
}

// ---- the root password through the window ---------------------------------

class DbAccessTest : public DbTest {
protected:
    // Each test starts from an installed instance and a private work folder that the engine uses
    // for the question and answer files.
    void SetUp() override {
        DbTest::SetUp();
        SeedFromTemplate();
        Install();
        workFolder_ = root_.Path() / "work";
        fs::create_directories(workFolder_);
        // owner_all leaves only the owner's rwx bits: 0700.
        fs::permissions(workFolder_, fs::perms::owner_all);
        // The folder is opened as owned by this process's effective user.
        workFiles_.emplace(platform::OwnedFolder::Open(workFolder_, ::geteuid()));
        // Points into the optional member, which lives as long as the fixture.
        Engine().paths.workFiles = &*workFiles_;
    }
    // The window's side: answers the question once it appears.
    std::string AccessWithAnswer(const std::string& answer, bool expectQuestion = true) {
        std::atomic<bool> stop{false};
        std::string asked;
        std::thread window([&] {
            while (!stop) {
                // Called every 20 ms. When a question is waiting, the handler records it and
                // answers.
                ServeDatabaseQuestion(workFolder_, [&](const std::string& message) {
                    asked = message;
                    return SecretText::Copy(answer);
                });
                std::this_thread::sleep_for(20ms);
            }
        });
        std::string message = MessageOf([&] { AssertKorvaneDbAccess(Engine(), TestIdentity(), Root()); });
        stop = true;
        window.join();
        // When no question is expected, the stored password must have worked and asked must stay
        // empty.
        if (expectQuestion) EXPECT_THAT(asked, HasSubstr("Zapisane hasło root"));
        else EXPECT_EQ(asked, "");
        return message;
    }
    // Every root account, as an administrator changing it by hand would.
    void ChangeRootPassword(const std::string& literal) {
        std::string sql;
        for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
            sql += "ALTER USER IF EXISTS 'root'@'" + std::string(host) + "' IDENTIFIED BY " + literal + ";";
        }
        RootQuery(sql);
    }
    fs::path workFolder_;
    std::optional<platform::OwnedFolder> workFiles_;
};

TEST_F(DbAccessTest, AChangedRootPasswordIsAskedForThroughTheWindow) {
    EXPECT_EQ(AccessWithAnswer("unused", false), "(no error)");  // the stored one works: no question
    const std::string changed = R"(new "pass\word' 1)";
    ChangeRootPassword("'new \"pass\\\\word'' 1'");
    const std::string stored = Slurp(Root() / "private/root.dpapi");

    // An empty answer is a cancel: the stored secret stays byte for byte.
    EXPECT_EQ(AccessWithAnswer(""), "Anulowano podanie hasla bazy. Zachowano dane i stan aktualizacji.");
    EXPECT_EQ(Slurp(Root() / "private/root.dpapi"), stored);
    EXPECT_EQ(AccessWithAnswer("wrong"),
              "Podane haslo root nie jest poprawne. Ponow aktualizacje i wpisz aktualne haslo szkolnej bazy. Nie "
              "zmieniono danych ani hasla.");
    EXPECT_EQ(Slurp(Root() / "private/root.dpapi"), stored);
    // The right answer is taken and replaces the stored secret.
    EXPECT_EQ(AccessWithAnswer(changed), "(no error)");
    EXPECT_EQ(db::ReadDbSecret(Root() / "private/root.dpapi").View(), changed);
    EXPECT_TRUE(LeftOptionFiles().empty());
    // Both question files are gone after the exchange.
    for (const char* name : {"database-request.dpapi", "database-response.dpapi"}) {
        EXPECT_FALSE(fs::exists(workFolder_ / name));
    }
    // Without a window there is nobody to ask.
    ChangeRootPassword("'third'");
    // Without a work folder nobody can be asked, so a stale stored password stops the check.
    Engine().paths.workFiles = nullptr;
    EXPECT_EQ(MessageOf([&] { AssertKorvaneDbAccess(Engine(), TestIdentity(), Root()); }),
              "Zapisane haslo root jest nieaktualne. Uruchom aktualizacje w oknie KorvaneSETUP i podaj aktualne "
              "haslo bazy.");
}

// The window's answers that cannot be taken are refused with their own
// sentences; the stored password stays and the question files go.
TEST_F(DbAccessTest, AnswersThatCannotBeTakenAreRefused) {
    ChangeRootPassword("'changed'");
    const std::string stored = Slurp(Root() / "private/root.dpapi");
    // Builds an answer the way the window would: JSON, DPAPI-protected for the current user,
    // Base64, with the "dpapi:" prefix.
    const auto protect = [](const Json& answer) {
        return "dpapi:" + Base64Encode(platform::DpapiProtect(SecretText(WriteJson(answer)), "KorvaneSRV",
                                                               platform::DpapiScope::CurrentUser));
    };
    const std::string invalid = "Nieprawidlowa odpowiedz na pytanie o haslo bazy.";
    struct Case {
        const char* name;
        std::function<std::string(const std::string& id)> response;
        std::string message;
    };
    // The first four are not readable answers at all. The last two are readable but answer another
    // question or carry a password that is too long.
    const Case cases[] = {
        {"not protected", [](const std::string&) { return std::string(R"({"password":"x"})"); }, invalid},
        {"not Base64", [](const std::string&) { return std::string("dpapi:!!!"); }, invalid},
        {"protected by nobody", [](const std::string&) { return "dpapi:" + Base64Encode(std::string(64, 'x')); },
         invalid},
        {"larger than an answer", [](const std::string&) { return "dpapi:" + std::string(40'000, 'A'); }, invalid},
        {"another question's", [&](const std::string&) { return protect({{"id", std::string(32, '0')}, {"password", "x"}}); },
         "Odpowiedz dotyczy innego pytania o haslo bazy."},
        {"a password too long", [&](const std::string& id) { return protect({{"id", id}, {"password", std::string(1025, 'a')}}); },
         "Haslo bazy jest zbyt dlugie."},
    };
    const fs::path request = workFolder_ / "database-request.dpapi";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::thread window([&] {
            while (!stop && !fs::exists(request)) std::this_thread::sleep_for(20ms);
            if (stop) return;
            const std::string text = Slurp(request);
            // substr(6) drops the 6-character "dpapi:" prefix. The request is unprotected only to
            // learn its id, so the case can answer that question.
            const SecretText plain = platform::DpapiUnprotect(*Base64Decode(std::string_view(text).substr(6)));
            const std::string id = JsonString(*TryParseJson(plain.View()), "id");
            // Written atomically through a .tmp name, so the reader never sees a half-written
            // answer.
            platform::WriteFileAtomic(workFolder_ / "database-response.dpapi", c.response(id), ".tmp");
        });
        const std::string message = MessageOf([&] { AssertKorvaneDbAccess(Engine(), TestIdentity(), Root()); });
        stop = true;
        window.join();
        EXPECT_EQ(message, c.message);
        // After each refusal the stored secret is unchanged and both question files are removed.
        EXPECT_EQ(Slurp(Root() / "private/root.dpapi"), stored);
        for (const char* name : {"database-request.dpapi", "database-response.dpapi"}) {
            EXPECT_FALSE(fs::exists(workFolder_ / name)) << name;
        }
    }
    // A question still open from before is never answered by a new one.
    platform::WriteFileAtomic(request, "dpapi:AAAA", ".tmp");
    // A request left from before blocks a new question instead of being answered by it.
    EXPECT_EQ(MessageOf([&] { AssertKorvaneDbAccess(Engine(), TestIdentity(), Root()); }),
              "Nie zakonczono poprzedniego pytania o haslo bazy.");
    fs::remove(request);
}

// A server that listens but never answers is probed once (its 10 s
// budget), not thirty times: the run fails with the probe's failure, asks
// nothing and keeps the stored password.
TEST_F(DbAccessTest, AServerThatNeverAnswersIsProbedOnce) {
    // The running server's pid, which is frozen below.
    const int server = Engine().services.serviceManager->Status("KorvaneDB").pid;
    ASSERT_GT(server, 0);
    const std::string stored = Slurp(Root() / "private/root.dpapi");
    struct Frozen {
        int pid;
        // Resumes the server when the scope ends, so a failed ASSERT cannot leave it stopped.
        ~Frozen() { ::kill(pid, SIGCONT); }  // also when an expectation fails
    } frozen{server};
    // SIGSTOP freezes the server, so it answers nothing at all.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    std::string message;
    std::atomic<bool> done{false};
    // Runs on a thread, so the test can watch the clock while the check probes.
    std::thread run([&] {
        message = AccessWithAnswer("unused", false);
        done = true;
    });
    // A run that still probes after one budget and a margin would probe again.
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (std::chrono::steady_clock::now() < deadline && !done) std::this_thread::sleep_for(100ms);
    // Sampled before the server is resumed, so a run that ends only because the server woke up
    // does not count.
    const bool ended = done;
    ::kill(server, SIGCONT);
    run.join();
    EXPECT_TRUE(ended) << "still probing after one budget";
    // The run ends with the probe's failure, and the stored password is kept.
    EXPECT_NE(message, "(no error)");
    EXPECT_EQ(Slurp(Root() / "private/root.dpapi"), stored);
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// The inode of data/mysql tells folders apart: a different value means the folder was made anew.
// nullopt when it does not exist.
std::optional<std::uintmax_t> DataInode(const fs::path& root) {
    struct stat st{};
    if (::stat((root / "data/mysql").c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// Tools whose command line names the root: a client of a killed run still
// feeding the import holds nothing open there, only its option file's name.
std::vector<int> ToolsNaming(const fs::path& root) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only numeric /proc entries are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read fails the read: it names nothing any more.
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The name is all digits here, so stoi cannot fail on it.
            if (line.find(root.string()) != std::string::npos) found.push_back(std::stoi(name));
        } catch (const std::exception&) {
        }
    }
    return found;
}

// Waits until no tool of a killed run still works in the root (the server
// itself is a service and stays).
void WaitForOrphans(const fs::path& root, int server) {
    // Up to 300 times 100 ms, about 30 s. After the bound it returns without a word and the test
    // goes on.
    for (int i = 0; i < 300; ++i) {
        auto using_ = platform::ProcessesUsing(root);
        const auto naming = ToolsNaming(root);
        using_.insert(using_.end(), naming.begin(), naming.end());
        // The running server and this test process are expected in the root and are not waited
        // for.
        std::erase(using_, server);
        std::erase(using_, getpid());
        if (using_.empty()) return;
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(DbTest, KilledAtRandomPointsResumesWithoutLosingOrReinitialisingData) {
    KORVANE_OPTIMISED_BUILD_ONLY();
    // A worker process is killed at points spread over the whole creation;
    // each run resumes what the previous one left. The loop is bounded.
    std::optional<std::uintmax_t> inode;
    // Kill points spread over a whole creation; each run resumes what the previous one left.
    const int delaysMs[] = {150, 900, 2500, 4200, 6000};
    for (int delay : delaysMs) {
        // The child runs an install with its own engine and leaves through _exit, so no
        // test-framework or static teardown runs in it.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto engine = NewDbTestEngine(ServiceFolder());
            try {
                InstallKorvaneDb(*engine, TestIdentity(), Root(), payload_, manifest_, SrvDir(),
                                 [] { return TestDbPort(); });
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        // SIGKILL after the delay, so the child gets no chance to clean up.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        int server = 0;
        // The service may not exist yet; server then stays 0 and nothing is spared.
        try {
            server = Engine().services.serviceManager->Status("KorvaneDB").pid;
        } catch (const SetupError&) {
        }
        // Leftover tools of the killed run could still change the folder, so the inode is read
        // only after they end.
        WaitForOrphans(Root(), server);
        auto now = DataInode(Root());
        // Once a data folder has been seen, every later run must keep the same one:
        // re-initialisation would change the inode.
        if (inode) {
            EXPECT_EQ(now, inode) << "the data folder was initialised again after " << delay << " ms";
        }
        // Updated only when the folder exists, so an early run that made none leaves nothing to
        // compare.
        if (now) inode = now;
    }
    // A last, uninterrupted install must finish what the killed runs left.
    KorvaneDbPlan plan = Install();
    EXPECT_EQ((*db::ReadDbReceipt(Root()))["status"], "ready");
    EXPECT_EQ(Install().action, "reuse");
    // The finished instance still has the data folder first seen.
    if (inode) {
        EXPECT_EQ(DataInode(Root()), inode);
    }
    // The organisation schema reached its ready state despite the kills.
    EXPECT_EQ(SchoolQuery("SELECT wart FROM config WHERE kat='korvane.schema' AND opis='org.ready';"), "0.9.7/26/78/6");
    EXPECT_TRUE(LeftOptionFiles().empty());
    (void)plan;
}

}  // namespace
}  // namespace korvane::test
