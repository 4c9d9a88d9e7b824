/*
 * Tests export and restore of one school database to a gzip archive with a JSON descriptor, and
 * the hand-over of checked snapshots to an external backup-folder worker. DbBackupTest seeds a
 * school database on a fresh server. Each of its tests backs the database up to archive_, checks
 * the descriptor against that file, and then restores it, alters it or makes the backup fail.
 * BackupFolderTest first writes throwaway shell scripts as the worker to check argument passing,
 * error text and timeouts, then drives the real worker against a temporary folder and ini file.
 * Every expected failure is checked by the exact text of the SetupError it raises.
 */
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "modules/BackupFolder/KorvaneBackupFolder.h"
#include "tests/modules/DbTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <signal.h>
#include <zlib.h>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Returns the message of a SetupError thrown by action, or the fixed text "(no error)" when action
// returns normally. Any other exception type is not caught and reaches the test, so an unexpected
// failure is never counted as the expected refusal.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& e) {
        return e.what();
    }
    return "(no error)";
}

// Reads in binary mode so archive bytes come back unchanged; a file that cannot be opened gives an
// empty string.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Produces a complete gzip stream around arbitrary text, so tests can build archives that
// decompress correctly but hold SQL other than a real backup.
void WriteGzip(const fs::path& file, const std::string& text) {
    gzFile gz = gzopen(file.c_str(), "wb");
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
}

// Each test starts from a server seeded from the template and installed, with the school rows 1A
// and 2B and one grade whose attachment holds the bytes 00 FF 0D 0A.
class DbBackupTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        SeedFromTemplate();
        Install();
        // The attachment contains a NUL, a 0xFF and a CR LF, so the test shows binary data
        // survives dump, compression and restore byte for byte.
        SchoolQuery("INSERT INTO klasy(nazwa) VALUES ('1A'),('2B'); INSERT INTO oceny(uczen_id,wartosc,zalacznik) "
                    "VALUES (1,'5',UNHEX('00FF0D0A'));");
        // The path contains a space, so every tool that receives this path must handle spaces in
        // it.
        archive_ = root_.Path() / "backup folder" / "KORVANE/KorvaneDB/school-backup.sql.gz";
    }
    fs::path archive_;
};

TEST_F(DbBackupTest, CopiesOneDatabaseAndRestoresIt) {
    // A second database is added so the test can show that backup and restore touch only
    // school_123456.
    RootQuery("CREATE DATABASE other_db; CREATE TABLE other_db.t (a INT); INSERT INTO other_db.t VALUES (7);");
    Json descriptor = BackupKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_);
    EXPECT_EQ(descriptor["format"], "school-sql-gzip-1");
    EXPECT_EQ(descriptor["database"], "school_123456");
    EXPECT_EQ(descriptor["sha256"], Sha256FileHex(archive_));
    EXPECT_EQ(descriptor["bytes"], fs::file_size(archive_));
    EXPECT_EQ(descriptor["engine_version"], GetKorvaneDbEngine().version);
    // Keys are collected in iteration order and compared as a list, so a reordered, missing or
    // extra descriptor field fails the test.
    std::vector<std::string> keys;
    for (const auto& [key, value] : descriptor.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "database", "installation_id", "sha256", "sql_sha256", "bytes",
                                              "created_utc", "schema_sha256", "engine_version"}));
    // The archive must not leave a ".part" file next to it after a successful backup, and
    // LeftOptionFiles must report nothing.
    EXPECT_FALSE(fs::exists(archive_.string() + ".part"));
    EXPECT_TRUE(LeftOptionFiles().empty());
    AssertKorvaneSchoolBackup(TestIdentity(), archive_, descriptor);

    // The school loses class 2B, gains 3C and loses every grade, while other_db gains a row; the
    // restore must undo the school changes and keep other_db at two rows.
    SchoolQuery("DELETE FROM klasy WHERE nazwa='2B'; INSERT INTO klasy(nazwa) VALUES ('3C'); DELETE FROM oceny;");
    RootQuery("INSERT INTO other_db.t VALUES (8);");
    RestoreKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_, descriptor);
    EXPECT_EQ(SchoolQuery("SELECT GROUP_CONCAT(nazwa ORDER BY nazwa) FROM klasy;"), "1A,2B");
    EXPECT_EQ(SchoolQuery("SELECT HEX(zalacznik) FROM oceny;"), "00FF0D0A");
    EXPECT_EQ(RootQuery("SELECT COUNT(*) FROM other_db.t;"), "2");  // other databases stay as they are
    EXPECT_TRUE(LeftOptionFiles().empty());
}

// Every case alters the archive or the descriptor, and AssertKorvaneSchoolBackup and
// RestoreKorvaneSchoolDatabase must both refuse it with the same message.
TEST_F(DbBackupTest, ATamperedCopyIsRefused) {
    const Json descriptor = BackupKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_);
    const std::string good = Slurp(archive_);
    struct Case {
        std::string what;
        std::function<Json()> change;  // leaves the archive and gives the descriptor
        std::string message;
    };
    // notThis covers copies whose size, installation or format disagree with the descriptor;
    // damaged covers copies whose hash matches but whose gzip or SQL content is refused.
    const std::string notThis = "Kopia nie jest potwierdzona kopia tej jednej szkolnej bazy.";
    const std::string damaged = "Skompresowana kopia szkoly jest niepelna lub uszkodzona.";
    const std::vector<Case> cases = {
        {"one byte short", [&] { std::ofstream(archive_, std::ios::binary) << good.substr(0, good.size() - 1); return descriptor; }, notThis},
        {"other installation", [&] { Json d = descriptor; d["installation_id"] = OtherSchool().installationId; return d; }, notThis},
        {"other format", [&] { Json d = descriptor; d["format"] = "school-sql-gzip-2"; return d; }, notThis},
        {"shorter SQL with its hash recomputed",
         [&] {
             // The recomputed hash makes the descriptor agree with the file, so only a check of
             // the decompressed SQL can refuse this valid gzip that holds a single statement.
             WriteGzip(archive_, "DROP DATABASE IF EXISTS school_123456;\n");
             Json d = descriptor;
             d["sha256"] = Sha256FileHex(archive_);
             return d;
         },
         damaged},
        {"cut gzip with its hash recomputed",
         [&] {
             // Half of the real gzip stream, with a matching hash; the refusal can only come from
             // decompression finding the stream incomplete.
             std::ofstream(archive_, std::ios::binary) << good.substr(0, good.size() / 2);
             Json d = descriptor;
             d["sha256"] = Sha256FileHex(archive_);
             return d;
         },
         damaged},
    };
    // A copy made by another engine version is refused before the school's
    // rows are touched, though it is this school's own.
    SchoolQuery("INSERT INTO klasy(nazwa) VALUES ('3C');");
    // The school row 3C was added just before this call; the check at 118 shows the refused
    // restore left it in place.
    Json otherEngine = descriptor;
    otherEngine["engine_version"] = "10.6.21";
    EXPECT_EQ(MessageOf([&] { RestoreKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_, otherEngine); }),
              "Odtworzenie wymaga zgodnego silnika MariaDB. Nie zmieniono zadnej bazy.");
    EXPECT_EQ(SchoolQuery("SELECT GROUP_CONCAT(nazwa ORDER BY nazwa) FROM klasy;"), "1A,2B,3C");
    // The instance and the copy of one engine, the package upgraded since.
    const std::string receipt = Slurp(Root() / "installation.json");
    // Receipt and copy are given the same engine version, and the restore is still refused with
    // the same message, so agreement with the receipt alone is not enough.
    Json older = Json::parse(receipt);
    older["engine_version"] = "1:10.11.14-0+deb12u1";
    db::WriteDbReceipt(Root(), older);
    Json olderCopy = descriptor;
    olderCopy["engine_version"] = "1:10.11.14-0+deb12u1";
    EXPECT_EQ(MessageOf([&] { RestoreKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_, olderCopy); }),
              "Odtworzenie wymaga zgodnego silnika MariaDB. Nie zmieniono zadnej bazy.");
    // The original receipt is written back so that the cases below see the real engine version.
    db::WriteDbReceipt(Root(), Json::parse(receipt));
    EXPECT_EQ(SchoolQuery("SELECT GROUP_CONCAT(nazwa ORDER BY nazwa) FROM klasy;"), "1A,2B,3C");
    // Removing 3C returns the school to two classes, which the check after the loop expects.
    SchoolQuery("DELETE FROM klasy WHERE nazwa='3C';");

    for (const auto& c : cases) {
        // Each case starts again from the good archive bytes, because earlier cases overwrite the
        // file.
        std::ofstream(archive_, std::ios::binary) << good;
        Json d = c.change();
        EXPECT_EQ(MessageOf([&] { AssertKorvaneSchoolBackup(TestIdentity(), archive_, d); }), c.message) << c.what;
        EXPECT_EQ(MessageOf([&] { RestoreKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_, d); }),
                  c.message)
            << c.what;
    }
    // No refused restore changed the school's rows: exactly the two seeded classes remain.
    EXPECT_EQ(SchoolQuery("SELECT COUNT(*) FROM klasy;"), "2");
}

// A stale .part from an interrupted run must not stop the next backup, and a backup that fails
// must keep the last good archive and remove its own .part.
TEST_F(DbBackupTest, AFailedCopyLeavesTheOldOneAndAStalePartNeverBlocks) {
    const Json first = BackupKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_);
    const std::string good = Slurp(archive_);
    std::ofstream(archive_.string() + ".part") << "left by a killed run";
    const Json second = BackupKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_);
    AssertKorvaneSchoolBackup(TestIdentity(), archive_, second);

    // Stopping the database service makes the next backup fail; the message must contain the fixed
    // prefix and exit code 2 of the failed process.
    Engine().services.serviceManager->Stop("KorvaneDB", std::chrono::milliseconds(10'000));
    std::string message = MessageOf([&] { BackupKorvaneSchoolDatabase(Engine(), TestIdentity(), Root(), archive_); });
    EXPECT_THAT(message, HasSubstr("Kopia lub odtworzenie jednej bazy nie powiodlo sie; "));
    EXPECT_THAT(message, HasSubstr("; kod procesu 2. Zachowano stan operacji."));
    // The archive still verifies against the second descriptor, so the failed run did not
    // overwrite it.
    AssertKorvaneSchoolBackup(TestIdentity(), archive_, second);
    EXPECT_FALSE(fs::exists(archive_.string() + ".part"));
    EXPECT_TRUE(LeftOptionFiles().empty());
    (void)first;
    (void)good;
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

class BackupFolderTest : public ::testing::Test {
protected:
    // Writes body as an owner-executable POSIX shell script at srv/backup/KorvaneBackup.exe under
    // the temporary root, the path InvokeKorvaneBackupFolder is given; a second call overwrites
    // the same script.
    fs::path Worker(const std::string& body) {
        fs::path worker = root_.Path() / "srv" / "backup" / "KorvaneBackup.exe";
        fs::create_directories(worker.parent_path());
        std::ofstream(worker) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(worker, fs::perms::owner_all);
        return worker;
    }
    TempRoot root_;
};

TEST_F(BackupFolderTest, HandsOverWithItsArgumentsAndReportsTheWorkersRefusal) {
    const fs::path args = root_.Path() / "args";
    // The script records its working directory, then each argument followed by a bar. The expected
    // text at 183 shows the worker runs in its own folder, receives the options in this order,
    // keeps the space in the snapshot path and loses its trailing backslash.
    auto worker = Worker("pwd > '" + args.string() + "'; printf '%s|' \"$@\" >> '" + args.string() + "'");
    InvokeKorvaneBackupFolder(worker, "/srv/KorvaneSRV.ini", "export-update", "/snap shot\\", "/rec.json");
    EXPECT_EQ(Slurp(args), worker.parent_path().string() + "\nexport-update|--srv-ini|/srv/KorvaneSRV.ini|--snapshot|/snap shot|--record|/rec.json|");
    // Without a snapshot or a record, only the retained id is passed, after --keep.
    InvokeKorvaneBackupFolder(worker, "/srv/KorvaneSRV.ini", "retain-updates", {}, {}, "rp-1");
    EXPECT_THAT(Slurp(args), HasSubstr("retain-updates|--srv-ini|/srv/KorvaneSRV.ini|--keep|rp-1|"));
    // A path containing a double quote is refused with the invalid-path message.
    EXPECT_EQ(MessageOf([&] { InvokeKorvaneBackupFolder(worker, "/a\"b", "retain-updates"); }),
              "Nieprawidlowa sciezka migawki kopii.");

    struct Case {
        std::string body;
        std::string message;
    };
    const std::string fallback = "Nie przekazano sprawdzonej migawki do wybranego folderu. Zachowano stan aktualizacji.";
    // A short stderr line is passed on with its surrounding spaces trimmed, while no output or
    // 5000 bytes of stderr give the fallback message.
    const std::vector<Case> cases = {
        {"echo '  Folder kopii jest niedostepny.  ' >&2; exit 1", "Folder kopii jest niedostepny."},
        {"exit 1", fallback},
        {"head -c 5000 /dev/zero | tr '\\\\0' x >&2; exit 1", fallback},
    };
    for (const auto& c : cases) {
        auto failing = Worker(c.body);
        EXPECT_EQ(MessageOf([&] { InvokeKorvaneBackupFolder(failing, "/srv.ini", "retain-updates"); }), c.message);
    }
    const fs::path pidFile = root_.Path() / "slow.pid";
    // exec makes sleep take over the script's pid, so the pid file names the sleeping process;
    // with a 200 ms limit the call gives up with the unfinished-check message.
    auto slow = Worker("echo $$ > '" + pidFile.string() + "'; exec sleep 30");
    EXPECT_EQ(MessageOf([&] {
                  InvokeKorvaneBackupFolder(slow, "/srv.ini", "retain-updates", {}, {}, {}, std::chrono::milliseconds(200));
              }),
              "Nie zakonczono sprawdzania migawki w folderze kopii. Zachowano stan aktualizacji; wznow ja po "
              "zakonczeniu kopii.");
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);  // left running by design; the test ends it

    // Left running, it goes on writing its output and finishes its work: it
    // never dies of a pipe this process closed when it gave up waiting.
    const fs::path done = root_.Path() / "late.done";
    auto late = Worker("sleep 0.5; echo 'jeszcze kopiuje' >&2; echo 'kopia'; touch '" + done.string() + "'");
    EXPECT_EQ(MessageOf([&] {
                  InvokeKorvaneBackupFolder(late, "/srv.ini", "retain-updates", {}, {}, {}, std::chrono::milliseconds(100));
              }),
              "Nie zakonczono sprawdzania migawki w folderze kopii. Zachowano stan aktualizacji; wznow ja po "
              "zakonczeniu kopii.");
    // Polls for the marker up to 100 times at 50 ms, about five seconds, before deciding the
    // worker did not finish.
    for (int i = 0; i < 100 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(done)) << "the worker left running did not finish";
    // A release without the worker has no backup folder.
    InvokeKorvaneBackupFolder(root_.Path() / "none" / "KorvaneBackup.exe", "/srv.ini", "retain-updates");
}

TEST_F(BackupFolderTest, TheServersWorkerTakesAProvenSnapshotAndRefusesAnyOther) {
    const fs::path worker = KORVANE_TEST_BACKUP_WORKER;
    const fs::path folder = root_.Path() / "kopie szkoly";
    // A folder that is not a snapshot must survive every export and the retain-updates call at the
    // end.
    fs::create_directories(folder / "school's own");  // not a snapshot: never touched
    const fs::path ini = root_.Path() / "KorvaneSRV.ini";
    // This ini names the database and the backup folder; unset.ini below has the same database but
    // no [backup] section.
    std::ofstream(ini) << "[mysql]\nport=3307\ndatabase=school_123456\n[backup]\nfolder=" << folder.string() << "\n";
    const fs::path snapshot = root_.Path() / "update" / "backup";
    const fs::path archive = snapshot / "KORVANE/KorvaneDB/school-backup.sql.gz";
    fs::create_directories(archive.parent_path());
    WriteGzip(archive, "DROP DATABASE IF EXISTS school_123456;\nCREATE DATABASE school_123456;\n");
    std::ofstream(snapshot / "state.json") << "{}";
    // The descriptor carries only format, database, installation_id, sha256 and bytes, and the
    // first hand-over below succeeds with it.
    const Json descriptor{{"format", "school-sql-gzip-1"}, {"database", "school_123456"},
                          {"installation_id", TestIdentity().installationId}, {"sha256", Sha256FileHex(archive)},
                          {"bytes", fs::file_size(archive)}};
    // Builds the record the worker reads; its id becomes the name of the snapshot folder created
    // under the backup folder.
    const auto record = [&](const std::string& id, const Json& copy) {
        return Json{{"id", id}, {"backup_utc", "2026-12-13T07:00:00.0000000Z"}, {"database_backup", copy},
                    {"backup_files", Json::array()}, {"state_files", Json::array({"state.json"})}};
    };
    // Writes the record to a file and runs export-update on the prepared snapshot, returning the
    // error message or "(no error)".
    const auto handOver = [&](const Json& content, const fs::path& srvIni) {
        const fs::path file = root_.Path() / "folder-snapshot.json";
        std::ofstream(file, std::ios::trunc) << WriteJson(content);
        return MessageOf([&] { InvokeKorvaneBackupFolder(worker, srvIni, "export-update", snapshot, file); });
    };

    EXPECT_EQ(handOver(record("rp-1", descriptor), ini), "(no error)");
    EXPECT_EQ(Sha256FileHex(folder / "rp-1/KORVANE/KorvaneDB/school-backup.sql.gz"), descriptor["sha256"]);
    EXPECT_TRUE(fs::exists(folder / "rp-1/state.json"));
    // The record stored beside the copied snapshot must parse equal to the record handed over.
    EXPECT_EQ(TryParseJson(Slurp(folder / "rp-1/record.json")), record("rp-1", descriptor));

    struct Case {
        std::string what;
        std::function<Json(Json)> change;  // of the descriptor, into the record
        std::string message;
    };
    const std::string mismatch = "Kopia bazy w migawce nie zgadza sie z jej zapisem; nie przyjeto migawki.";
    // A different database or format gives the not-this-school message; a different hash or size
    // gives the mismatch message. No case may leave rp-bad or rp-bad.part behind.
    const std::vector<Case> cases = {
        {"other school", [](Json d) { d["database"] = "school_999"; return d; },
         "Migawka nie jest kopia bazy tej szkoly; nie przyjeto jej."},
        {"other format", [](Json d) { d["format"] = "plain-sql"; return d; },
         "Migawka nie jest kopia bazy tej szkoly; nie przyjeto jej."},
        {"other hash", [](Json d) { d["sha256"] = std::string(64, 'a'); return d; }, mismatch},
        {"other size", [](Json d) { d["bytes"] = d["bytes"].get<std::uintmax_t>() + 1; return d; }, mismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handOver(record("rp-bad", c.change(descriptor)), ini), c.message) << c.what;
        EXPECT_FALSE(fs::exists(folder / "rp-bad")) << c.what;
        EXPECT_FALSE(fs::exists(folder / "rp-bad.part")) << c.what;
    }
    // An id that climbs out of the folder is refused and nothing is created beside the temporary
    // root.
    EXPECT_EQ(handOver(record("../rp-out", descriptor), ini), "Zapis migawki jest nieprawidlowy; nie przyjeto migawki.");
    EXPECT_FALSE(fs::exists(root_.Path() / "rp-out"));
    const fs::path unset = root_.Path() / "unset.ini";
    std::ofstream(unset) << "[mysql]\ndatabase=school_123456\n";
    // A school that chose no backup folder has nothing handed over and no error.
    EXPECT_EQ(handOver(record("rp-2", descriptor), unset), "(no error)");
    EXPECT_FALSE(fs::exists(folder / "rp-2"));

    // The next return point, and only it, stays.
    EXPECT_EQ(handOver(record("rp-2", descriptor), ini), "(no error)");
    // Keeping rp-2 removes the older rp-1, while rp-2 and the folder that is not a snapshot stay.
    InvokeKorvaneBackupFolder(worker, ini, "retain-updates", {}, {}, "rp-2");
    EXPECT_FALSE(fs::exists(folder / "rp-1"));
    EXPECT_TRUE(fs::exists(folder / "rp-2/record.json"));
    EXPECT_TRUE(fs::exists(folder / "school's own"));
}

}  // namespace
}  // namespace korvane::test
