// School database benchmarks: the engine against the bare MariaDB steps on
// the same machine in one run.
//   1. Provisioning from nothing: InstallKorvaneDb (initialise, start,
//      import, checks, grants) against mariadb-install-db, start and
//      "mariadb < SCHOOL.sql".
//   2. Backup and restore of a school database with BENCH_DB_MIB MiB of rows
//      against "mariadb-dump | gzip" and "gunzip | mariadb".
// Prints the medians of BENCH_REPS runs and the ratios; never fails on time.
#include "common/Encoding.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "modules/DB/KorvaneDbSchema.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tools/release/DatabasePayload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time of one call on the steady clock, in seconds; an exception from the action passes
// through and no time is returned.
double Seconds(const std::function<void()>& action) {
    auto start = Clock::now();
    action();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy so the sort leaves the caller's order alone; for an even count it returns the upper
// of the two middle values, e.g. {1,2,3,4} gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Shell(const std::string& script) {
    platform::ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", script};
    // The negative timeout is passed to Wait as its wait for the end of the process; any nonzero
    // exit code throws, with the first 60 characters of the script in the message.
    if (platform::Process::Start(start).Wait(std::chrono::milliseconds(-1)) != 0) {
        throw std::runtime_error("step failed: " + script.substr(0, 60));
    }
}

// Single quotes keep paths with spaces, such as "Program Files", as one shell word.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// The same identity is given to every install, backup and restore in the run.
KorvaneDbIdentity Identity() {
    return {"42", "123456", "0f8fad5b-d9cb-469f-a165-70867728950e",
            "a3f1c0ffee0000000000000000000000000000000000000000000000000000aa"};
}

// Writes each payload file below folder, creating its parent directories and applying its stored
// mode bits, then returns the payload directory and its manifest as laid out by those files.
std::pair<fs::path, fs::path> Payload(const fs::path& folder) {
    for (const auto& file : release::DatabasePayloadFiles()) {
        fs::create_directories((folder / file.name).parent_path());
        std::ofstream(folder / file.name, std::ios::binary) << file.content;
        fs::permissions(folder / file.name, static_cast<fs::perms>(file.mode));
    }
    return {folder / "database-payload/payload", folder / "database-payload/database-payload.json"};
}

// A fresh system root per run, its services stopped afterwards.
class NoNetwork final : public KorvaneTransport {
public:
    // Every request through this transport throws a SetupError, so a database step that reached
    // for the network fails the run instead of downloading.
    HttpResponse Send(const HttpRequest&, std::chrono::milliseconds) override {
        throw SetupError("Pomiar bazy nie korzysta z sieci.");
    }
};

struct Sandbox {
    NoNetwork network;
    fs::path root;
    std::unique_ptr<KorvaneEngine> engine;
    explicit Sandbox(const fs::path& base, int n) {
        root = base / ("run-" + std::to_string(n));
        fs::create_directories(root);
        // setenv overwrites KORVANE_SYSTEM_ROOT before the engine is built, so each Sandbox points
        // the engine at its own run folder; main lets one Sandbox end before the next is made.
        setenv("KORVANE_SYSTEM_ROOT", root.c_str(), 1);
        engine = std::make_unique<KorvaneEngine>(platform::SystemClock(), network, platform::GetKnownFolders(),
                                                 KorvaneEnginePaths{});
        // Replaces the engine's service manager with the Linux one, keeping its services below
        // programData of the known folders.
        engine->services.serviceManager =
            platform::NewLinuxServiceManager(platform::GetKnownFolders().programData / "KorvaneServices");
    }
    ~Sandbox() {
        // Each listed service gets up to 20 s to stop, and failures are ignored so the root is
        // still removed; errors from remove_all stay in ec.
        for (const auto& name : engine->services.serviceManager->List()) {
            try {
                engine->services.serviceManager->Stop(name, std::chrono::milliseconds(20'000));
            } catch (const std::exception&) {
            }
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The bare steps: initialise, start, wait, import.
void BareProvision(const fs::path& folder, const fs::path& sql, int port) {
    fs::create_directories(folder);
    // When run as root, mariadb-install-db and mariadbd are given --user=root.
    const std::string user = geteuid() == 0 ? " --user=root" : "";
    Shell("mariadb-install-db --no-defaults --datadir=" + Q(folder / "data") + " --auth-root-authentication-method=normal"
          " --skip-test-db" + user + " >/dev/null 2>&1");
    // The server is started in a background subshell; the loop then tries "SELECT 1" every 0.1 s,
    // up to 300 times, about 30 s, and exits 1 if the server never answers, which makes Shell
    // throw.
    Shell("(/usr/sbin/mariadbd --no-defaults --datadir=" + Q(folder / "data") + " --port=" + std::to_string(port) +
          " --bind-address=127.0.0.1 --socket=" + Q(folder / "s.sock") + " --pid-file=" + Q(folder / "pid") + user +
          " --log-error=" + Q(folder / "err.log") + " &) ; for i in $(seq 1 300); do mariadb --no-defaults -uroot"
          " -h127.0.0.1 -P" + std::to_string(port) + " --skip-ssl -e 'SELECT 1' >/dev/null 2>&1 && exit 0; sleep 0.1;"
          " done; exit 1");
    // One mariadb client reads the create statements followed by the SQL file as a single stream,
    // so the import runs inside the new database.
    Shell("(echo 'CREATE DATABASE school_123456; USE school_123456;'; cat " + Q(sql) + ") | mariadb --no-defaults"
          " -uroot -h127.0.0.1 -P" + std::to_string(port) + " --skip-ssl");
}

void BareStop(const fs::path& folder) {
    // Waits until the pid file is gone, which mariadbd removes on shutdown, so the folder can be
    // deleted right after.
    Shell("kill $(cat " + Q(folder / "pid") + "); while [ -e " + Q(folder / "pid") + " ]; do sleep 0.05; done");
}

}  // namespace

int main(int argc, char** argv) {
    // The base folder is wiped at the start, so whatever it held before is lost.
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "korvane-bench-db";
    // atoi gives 0 for a value that is not a number.
    const int reps = std::getenv("BENCH_REPS") ? std::atoi(std::getenv("BENCH_REPS")) : 3;
    const int mib = std::getenv("BENCH_DB_MIB") ? std::atoi(std::getenv("BENCH_DB_MIB")) : 200;
    fs::remove_all(base);
    fs::create_directories(base);
    auto [payload, manifest] = Payload(base / "release");
    const fs::path dbRoot = "Program Files/Korvane DB";

    std::vector<double> engine, bare;
    for (int i = 0; i < reps; ++i) {
        {
            // The Sandbox is scoped to the timed install, so its services are stopped and its root
            // removed before the bare run starts.
            Sandbox box(base, i);
            engine.push_back(Seconds([&] {
                InstallKorvaneDb(*box.engine, Identity(), box.root / dbRoot, payload, manifest, box.root / "srv");
            }));
        }
        const fs::path bareFolder = base / ("bare-" + std::to_string(i));
        const int port = GetKorvaneDbPort(33000);
        // Only provisioning is timed; stopping the bare server and removing its folder stay
        // outside the measurement.
        bare.push_back(Seconds([&] { BareProvision(bareFolder, payload / "SCHOOL.sql", port); }));
        BareStop(bareFolder);
        fs::remove_all(bareFolder);
    }
    std::printf("provision   engine %.2f s   bare %.2f s   ratio %.2f\n", Median(engine), Median(bare),
                Median(engine) / Median(bare));

    // One instance with the rows for the copies.
    Sandbox box(base, 100);
    const fs::path root = box.root / dbRoot;
    // This instance, under Sandbox 100, stays up for every backup and restore below.
    KorvaneDbPlan plan = InstallKorvaneDb(*box.engine, Identity(), root, payload, manifest, box.root / "srv");
    const SecretText secret = db::ReadDbSecret(root / "private/root.dpapi");
    // The secret and the plan's socket go into an options file that both the engine's client and
    // the bare dump and restore commands read.
    DbClientOptionFile options(base / "bench-client.ini", secret, plan.socket);
    const KorvaneDbClient client{root / "engine/bin/mariadb.exe", options.Arguments()};
    // Rows of about 1 KiB of varied text (so gzip has real work) until the size is reached.
    QueryDb(client, "school_123456",
            "INSERT INTO oceny(uczen_id,wartosc,opis) VALUES (1,'5',REPEAT(MD5(RAND()),32));", std::chrono::milliseconds(60'000));
    // Starting from one row, each step copies min(rows, target - rows) rows, so the count ends
    // exactly at mib * 1024 rows of about 1 KiB; e.g. mib 1 doubles 1, 2, ... 512 and the last
    // step copies 512 to reach 1024.
    for (long rows = 1; rows < static_cast<long>(mib) * 1024; rows *= 2) {
        QueryDb(client, "school_123456",
                "INSERT INTO oceny(uczen_id,wartosc,opis) SELECT uczen_id+1,wartosc,REPEAT(MD5(RAND()+id),32) FROM oceny "
                "LIMIT " + std::to_string(std::min<long>(rows, static_cast<long>(mib) * 1024 - rows)) + ";",
                std::chrono::milliseconds(3'600'000));
    }
    const fs::path archive = base / "copy/school-backup.sql.gz";
    const fs::path plain = base / "plain.sql.gz";
    std::vector<double> engineBackup, bareBackup, engineRestore, bareRestore;
    Json descriptor;
    for (int i = 0; i < reps; ++i) {
        // Each backup's descriptor is the one the next restore is given, so every restore reads
        // the archive written in the same round.
        engineBackup.push_back(Seconds([&] { descriptor = BackupKorvaneSchoolDatabase(*box.engine, Identity(), root, archive); }));
        bareBackup.push_back(Seconds([&] {
            // --add-drop-database puts a DROP DATABASE in the dump, so the bare restore replaces
            // the database.
            Shell("mariadb-dump --defaults-file=" + Q(base / "bench-client.ini") + " --default-character-set=utf8mb4"
                  " --single-transaction --skip-lock-tables --routines --events --triggers --hex-blob"
                  " --add-drop-database --databases school_123456 | gzip > " + Q(plain));
        }));
        engineRestore.push_back(Seconds([&] { RestoreKorvaneSchoolDatabase(*box.engine, Identity(), root, archive, descriptor); }));
        bareRestore.push_back(Seconds([&] {
            Shell("gunzip -c " + Q(plain) + " | mariadb --defaults-file=" + Q(base / "bench-client.ini") +
                  " --default-character-set=utf8mb4 --binary-mode");
        }));
    }
    std::printf("backup %d MiB   engine %.2f s   bare %.2f s   ratio %.2f\n", mib, Median(engineBackup),
                Median(bareBackup), Median(engineBackup) / Median(bareBackup));
    std::printf("restore %d MiB  engine %.2f s   bare %.2f s   ratio %.2f\n", mib, Median(engineRestore),
                Median(bareRestore), Median(engineRestore) / Median(bareRestore));
    return 0;
}
