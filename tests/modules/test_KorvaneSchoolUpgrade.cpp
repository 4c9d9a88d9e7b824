// The upgrade's rules without a machine, its snapshot and the return point
// with its clean-up, on files in a temporary root.
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/Restore/KorvaneSchoolRestore.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "modules/School/KorvaneUpgradeSnapshot.h"
#include "platform/Files.h"
#include "tests/modules/DownloadsTestSupport.h"
#include "tests/modules/ModulesTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Runs the action and returns the message of a SetupError it throws, so each case can compare the
// exact sentence the user would see. "(no error)" stands for a normal return. Any other exception
// type is not caught and fails the test on its own.
std::string Failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no error)";
}

// A file with its folders.
void Put(const fs::path& file, const std::string& content) {
    // Creates every missing parent folder before writing, so a test can name a deep path such as
    // KORVANE/KorvaneSRV/KorvaneSRV.exe inside a fresh temporary root.
    fs::create_directories(file.parent_path());
    test::WriteAll(file, content);
}

// Takes the manifest by value and returns the changed copy, leaving the caller's manifest as it
// was. Only the KorvaneSRV hash and build are replaced, and operator[] creates the nested objects
// if they are absent.
Json WithSrv(Json manifest, const std::string& sha, int build) {
    manifest["components"]["KorvaneSRV"]["sha256"] = sha;
    manifest["components"]["KorvaneSRV"]["build"] = build;
    return manifest;
}

TEST(KorvaneUpgradeRules, NewerReleases) {
    // The installed release is 0.9.8, with a server hash of 64 'a' characters at build 5. Every
    // case below is measured against it.
    const Json installed = WithSrv(test::MakeManifest({.version = "0.9.8"}), std::string(64, 'a'), 5);
    // Keeps the installed version and changes only the server hash and build, optionally marking
    // the target current_only. The same-version rules are thereby tested apart from the version
    // comparison.
    const auto same = [&](const std::string& sha, int build, bool current) {
        Json target = WithSrv(installed, sha, build);
        if (current) target["current_only"] = true;
        return target;
    };
    struct Case {
        const char* what;
        Json target;
        std::string heldBack;
        bool newer;
    };
    // Versions compare by number, so 0.9.10 is newer than 0.9.8 although it sorts lower as text.
    // At an equal version, a current_only target wins with another hash and a build that is not
    // lower; a plain pointer needs a higher build. The last case passes a held-back hash, and a
    // correction that would otherwise qualify is then not newer.
    const std::vector<Case> cases = {
        {"higher version by number", WithSrv(test::MakeManifest({.version = "0.9.10"}), std::string(64, 'a'), 1), "", true},
        {"lower version", WithSrv(test::MakeManifest({.version = "0.9.7"}), std::string(64, 'b'), 9), "", false},
        {"same build and hash", same(std::string(64, 'a'), 5, true), "", false},
        {"current set, other hash, same build", same(std::string(64, 'b'), 5, true), "", true},
        {"current set, lower build (a withdrawn correction)", same(std::string(64, 'b'), 4, true), "", false},
        {"pointer, other hash, same build", same(std::string(64, 'b'), 5, false), "", false},
        {"pointer, higher build", same(std::string(64, 'b'), 6, false), "", true},
        {"the correction held back by a restore", same(std::string(64, 'b'), 6, true), std::string(64, 'B'), false},
    };
    // Streaming the case label into the assertion makes a failing row name itself in the test
    // output.
    for (const auto& c : cases) EXPECT_EQ(TestSetupNewerSchool(installed, c.target, c.heldBack), c.newer) << c.what;
}

TEST(KorvaneUpgradeRules, CompanionsMatchExceptALaterInstaller) {
    // The pointer and the snapshot start identical, with the installer KorvaneSETUP at build 3,
    // and the baseline check must pass.
    Json pointer = test::MakeManifest({.version = "0.9.10"});
    pointer["components"]["KorvaneSETUP"]["build"] = 3;
    const Json snapshot = pointer;
    EXPECT_EQ(Failure([&] { AssertSetupReleaseCompanions(pointer, snapshot); }), "(no error)");

    struct Case {
        const char* what;
        std::function<void(Json&, Json&)> change;
        const char* message;
    };
    // A different version, a different package hash or a missing package is refused with one
    // shared sentence. Only the installer's entry may differ, and only with a later build. Build 4
    // with another hash passes, while build 2 is refused with a sentence of its own.
    const std::vector<Case> cases = {
        {"other version", [](Json&, Json& s) { s["version"] = "0.9.9"; }, "Niezgodny komplet wydania."},
        {"other package hash", [](Json&, Json& s) { s["components"]["KorvaneTCR"]["sha256"] = std::string(64, 'c'); },
         "Niezgodny komplet wydania."},
        {"package missing", [](Json&, Json& s) { s["components"].erase("KorvaneBRD"); }, "Niezgodny komplet wydania."},
        {"later installer", [](Json& p, Json&) {
             p["components"]["KorvaneSETUP"]["sha256"] = std::string(64, 'd');
             p["components"]["KorvaneSETUP"]["build"] = 4;
         }, "(no error)"},
        {"earlier installer", [](Json& p, Json&) {
             p["components"]["KorvaneSETUP"]["sha256"] = std::string(64, 'd');
             p["components"]["KorvaneSETUP"]["build"] = 2;
         }, "Niezgodny build instalatora."},
    };
    for (const auto& c : cases) {
        // Each case works on fresh copies, so one change never leaks into the next case.
        Json p = pointer, s = snapshot;
        c.change(p, s);
        EXPECT_EQ(Failure([&] { AssertSetupReleaseCompanions(p, s); }), c.message) << c.what;
    }
}

TEST(KorvaneUpgradeRules, ACorrectedCurrentSetMovesThePhaseBack) {
    Json target = WithSrv(test::MakeManifest({.version = "0.9.10", .currentOnly = true}), std::string(64, 'a'), 1);
    // The journal records a started upgrade to a current_only 0.9.10 for KorvaneSRV and
    // KorvaneTCR, now in phase programs. RefreshSetupUpgradeTarget receives a newer current set
    // and returns the journal, possibly moved back to an earlier phase.
    const Json journal{{"phase", "programs"}, {"target", target}, {"components", {"KorvaneSRV", "KorvaneTCR"}}};
    // Sets the starting phase, applies the change to a copy of the target and reads back only the
    // resulting phase.
    const auto refreshed = [&](const std::string& phase, const std::function<void(Json&)>& change) {
        Json j = journal;
        j["phase"] = phase;
        Json current = target;
        change(current);
        return JsonString(RefreshSetupUpgradeTarget(j, current), "phase");
    };
    const auto newTcr = [](Json& m) { m["components"]["KorvaneTCR"]["sha256"] = std::string(64, 'e'); };
    // Changes the server hash but lists the old server hash in sql_upgrade_from_srv_sha256. This
    // declares the new database files tested from the revision the upgrade started with.
    const auto newSrvTested = [&](Json& m) {
        m["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'f');
        m["sql_upgrade_from_srv_sha256"] = Json::array({std::string(64, 'a')});
    };
    // With an unchanged set, programs stays. A new TCR hash sends programs or verified back to
    // refresh-programs but leaves database alone. A tested new server sends programs and
    // refresh-programs back to backup, while prepare stays where it is.
    EXPECT_EQ(refreshed("programs", [](Json&) {}), "programs");
    EXPECT_EQ(refreshed("programs", newTcr), "refresh-programs");
    EXPECT_EQ(refreshed("verified", newTcr), "refresh-programs");
    EXPECT_EQ(refreshed("database", newTcr), "database");
    EXPECT_EQ(refreshed("programs", newSrvTested), "backup");
    EXPECT_EQ(refreshed("refresh-programs", newSrvTested), "backup");
    EXPECT_EQ(refreshed("prepare", newSrvTested), "prepare");

    // A new server hash without the sql_upgrade_from list is refused, and the sentence says state
    // and copies were kept.
    Json current = target;
    current["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'f');
    EXPECT_EQ(Failure([&] { RefreshSetupUpgradeTarget(journal, current); }),
              "Nowy zestaw nie potwierdza zgodnosci plikow bazy z rozpoczeta aktualizacja. Zachowano stan i kopie.");
    // A set that no longer carries current_only cannot confirm the started version and is refused.
    current = target;
    current.erase("current_only");
    EXPECT_EQ(Failure([&] { RefreshSetupUpgradeTarget(journal, current); }),
              "Nie potwierdzono aktualnego zestawu dla rozpoczetej wersji.");
    // A program named in the journal must still be in the current set. It is erased both from
    // components and, when present, from school_office components, and the refusal names the
    // program.
    current = target;
    current["components"].erase("KorvaneTCR");
    if (current.contains("school_office")) current["school_office"]["components"].erase("KorvaneTCR");
    EXPECT_EQ(Failure([&] { RefreshSetupUpgradeTarget(journal, current); }), "Brak programu KorvaneTCR w aktualnym zestawie.");
}

TEST(KorvaneUpgradeRules, BindingAndDiskSpaceSentence) {
    const SecretText key("KORVANEDEMOSZKOLA2025ABCD");
    const Json teacher{{"mode", "teacher"}, {"login", " nauczyciel.demo "}};
    // For a teacher, the binding is the SHA-256 of the key and the login joined by '|'. The spaces
    // around the login are trimmed first.
    const std::string binding = GetSetupUpgradeBinding(key, teacher, true, "x");
    EXPECT_EQ(binding, Sha256Hex("KORVANEDEMOSZKOLA2025ABCD|nauczyciel.demo"));
    // A lower-case key written with hyphens gives the same binding as the upper-case one without
    // them, so the key is normalized before hashing.
    EXPECT_EQ(GetSetupUpgradeBinding(SecretText("korvane-demo-szkola-2025-abcd"), teacher, true, "x"), binding);
    // Installed mode returns "installed:" followed by the given id. With the boolean argument
    // false it is refused with the administrator-consent sentence instead.
    EXPECT_EQ(GetSetupUpgradeBinding(key, Json{{"mode", "installed"}}, true, "id-1"), "installed:id-1");
    EXPECT_EQ(Failure([&] { GetSetupUpgradeBinding(key, Json{{"mode", "installed"}}, false, "id-1"); }),
              "Wymagana zgoda administratora Windows.");
    // Teacher mode without a login is refused.
    EXPECT_EQ(Failure([&] { GetSetupUpgradeBinding(key, Json{{"mode", "teacher"}}, true, "x"); }),
              "Zaloguj sie kontem nauczyciela.");

    // Needed 3 GiB against 0.5 GiB available leaves 2.5 GiB missing. The text prints every amount
    // with two decimals and a comma as the decimal separator.
    EXPECT_EQ(SetupDiskSpaceText("/srv", 3ull << 30, (1ull << 30) / 2, "Cel."),
              "Dysk /srv: potrzeba 3,00 GiB, dostepne 0,50 GiB, brakuje 2,50 GiB. Cel.");
    EXPECT_EQ(SetupDiskSpaceText("/", 1234ull << 30, 2000ull << 30, "Cel."),
              "Dysk /: potrzeba 1\u00a0234,00 GiB, dostepne 2\u00a0000,00 GiB, brakuje 0,00 GiB. Cel.");
}

// A started upgrade may be given up for the old server only while nothing of
// the target reached the school.
TEST(KorvaneUpgradeRules, OnlyAnUntouchedUpgradeMayBeAbandoned) {
    const std::string oldSrv(64, 'a');
    // The base journal is in backup with schema_upgrade explicitly not-started. The receipt's hash
    // of 64 'A' characters is accepted against the source's 'a' hash in the first case, so the
    // test expects that comparison to ignore letter case.
    const Json journal{{"phase", "backup"},
                       {"schema_upgrade", "not-started"},
                       {"source", WithSrv(test::MakeManifest({.version = "0.9.8"}), oldSrv, 5)}};
    const Json server{{"owner", "KorvaneSETUP"}, {"component", "KorvaneSRV"}, {"sha256", std::string(64, 'A')}};
    struct Case {
        const char* what;
        std::function<void(Json& journal, Json& server)> change;
        bool abandonable;
    };
    // Giving up is allowed in backup only when the schema is marked not-started, and in prepare
    // with or without that field. Any later phase, a started schema change, a receipt of another
    // build or owner, a missing receipt, or a source without a server makes it refused.
    const std::vector<Case> cases = {
        {"snapshot made, schema untouched", [](Json&, Json&) {}, true},
        {"still preparing", [](Json& j, Json&) { j["phase"] = "prepare"; }, true},
        {"preparing, written by an older installer", [](Json& j, Json&) {
             j["phase"] = "prepare";
             j.erase("schema_upgrade");
         }, true},
        {"backup of an older installer: a schema change cannot be ruled out", [](Json& j, Json&) { j.erase("schema_upgrade"); },
         false},
        {"the new SQL started (a tested revision sent it back to backup)",
         [](Json& j, Json&) { j["schema_upgrade"] = "started"; }, false},
        {"database", [](Json& j, Json&) { j["phase"] = "database"; }, false},
        {"refresh-programs", [](Json& j, Json&) { j["phase"] = "refresh-programs"; }, false},
        {"programs", [](Json& j, Json&) { j["phase"] = "programs"; }, false},
        {"verified", [](Json& j, Json&) { j["phase"] = "verified"; }, false},
        {"another server build installed", [](Json&, Json& r) { r["sha256"] = std::string(64, 'b'); }, false},
        {"a server of another owner", [](Json&, Json& r) { r["owner"] = "Someone"; }, false},
        {"no server receipt", [](Json&, Json& r) { r = nullptr; }, false},
        {"a source without a server", [](Json& j, Json&) { j["source"]["components"].erase("KorvaneSRV"); }, false},
    };
    for (const auto& c : cases) {
        // Copies are taken so each case starts from the same journal and receipt.
        Json j = journal, r = server;
        c.change(j, r);
        EXPECT_EQ(TestSetupUpgradeAbandonable(j, r), c.abandonable) << c.what;
    }
}

// Each test gets its own TempRoot. Root is the installation folder and State is the setup state
// folder, both created under it and removed with it.
class KorvaneUpgradeFiles : public testing::Test {
protected:
    fs::path Root() const { return temp_.Path() / "KORVANE"; }
    fs::path State() const { return temp_.Path() / "state"; }
    test::TempRoot temp_;
};

TEST_F(KorvaneUpgradeFiles, SnapshotCopiesCheckedFilesAndRefusesLinks) {
    Put(Root() / "KorvaneSRV/KorvaneSRV.exe", "server");
    Put(Root() / "KorvaneDB/my.ini", "[mysqld]");
    Put(Root() / "KorvaneDB/data/ibdata1", "big");
    Put(Root() / "KorvaneDB/Logs/error.log", "log");
    // The exclusions name "KorvaneDB/logs", yet the file lies under "Logs" and is still left out
    // of the inventory, so exclusion matching ignores letter case. The inventory lists relative
    // paths with content hashes, sorted by path.
    const Json inventory = CopySetupUpgradeSnapshot(Root(), temp_.Path() / "copy", {"KorvaneDB/data", "KorvaneDB/logs"});
    EXPECT_EQ(inventory, (Json::array({Json{{"path", "KorvaneDB/my.ini"}, {"sha256", Sha256Hex("[mysqld]")}},
                                       Json{{"path", "KorvaneSRV/KorvaneSRV.exe"}, {"sha256", Sha256Hex("server")}}})));
    EXPECT_FALSE(fs::exists(temp_.Path() / "copy/KorvaneDB/data"));
    EXPECT_EQ(Failure([&] { AssertSetupUpgradeSnapshot(temp_.Path() / "copy", inventory); }), "(no error)");
    // The count is 17 bytes: "server" (6) + "[mysqld]" (8) + "log" (3). ibdata1 is excluded here,
    // while the log counts because only data is excluded.
    EXPECT_EQ(GetSetupTreeBytes(Root(), {"KorvaneDB/data"}), 17u);

    // Rewriting a copied file makes the inventory check fail. An empty inventory is refused with a
    // different sentence, so a snapshot with nothing confirmed never passes.
    Put(temp_.Path() / "copy/KorvaneDB/my.ini", "[changed]");
    EXPECT_EQ(Failure([&] { AssertSetupUpgradeSnapshot(temp_.Path() / "copy", inventory); }),
              "Kopia zapasowa jest niepelna lub zmieniona. Zachowano stan aktualizacji.");
    EXPECT_EQ(Failure([&] { AssertSetupUpgradeSnapshot(temp_.Path() / "copy", Json::array()); }),
              "Brak potwierdzonej kopii zapasowej.");

    // A symbolic link anywhere in the installation tree makes both the snapshot copy and the size
    // count refuse, each with its own sentence.
    fs::create_symlink("/etc", Root() / "KorvaneSRV/outside");
    EXPECT_EQ(Failure([&] { CopySetupUpgradeSnapshot(Root(), temp_.Path() / "copy2"); }),
              "Dowiazanie w danych kopii. Nie zmieniono bazy.");
    EXPECT_EQ(Failure([&] { GetSetupTreeBytes(Root()); }), "Dowiazanie w katalogu instalacji lub kopii.");
}

TEST_F(KorvaneUpgradeFiles, CleanupDeletesOnlyCompletedOperationsOfThisInstallation) {
    // The state folder is created with mode 0700 without following links, as the clean-up expects
    // of it.
    platform::CreateDirectoriesNoLinks(State(), 0700);
    // Makes an update folder holding a backup file and, when a record is given, a protected
    // completed.dpapi.
    const auto operation = [&](const std::string& id, Json completed) {
        Put(State() / "updates" / id / "backup/file", "x");
        if (!completed.is_null()) ProtectSetupRecord(State() / "updates" / id / "completed.dpapi", completed);
    };
    // A completed record for this root and for installation inst-1, with keep_good false.
    const auto record = [&](const std::string& id) {
        return Json{{"owner", "KorvaneSETUP"}, {"id", id}, {"root", Root().string()}, {"phase", "complete"},
                    {"installation_id", "inst-1"}, {"keep_good", false}};
    };
    // Four 32-character ids. done has a full record, older lacks keep_good, and running and
    // unknown have no record yet. A further folder, not-an-id, has a name of another form.
    const std::string done(32, 'a'), older(32, 'b'), running(32, 'c'), unknown(32, 'd');
    operation(done, record(done));
    Json olderRecord = record(older);
    olderRecord.erase("keep_good");
    operation(older, olderRecord);
    operation(running, Json());
    operation(unknown, Json());
    Put(State() / "updates/not-an-id/file", "x");

    // Only done is removed. older stays because its record lacks keep_good, running stays because
    // it has no completion record, and a folder name alone never qualifies for deletion.
    ClearSetupCompletedUpdates(State(), Root(), "inst-1", true);
    EXPECT_FALSE(fs::exists(State() / "updates" / done)) << "a completed operation without a point";
    EXPECT_TRUE(fs::exists(State() / "updates" / older)) << "kept until an approved point exists";
    EXPECT_TRUE(fs::exists(State() / "updates" / running)) << "no record of completion";
    EXPECT_TRUE(fs::exists(State() / "updates/not-an-id")) << "a name alone grants nothing";

    // A completion record of another installation stops the whole clean-up with an error instead
    // of being skipped, and its folder is kept.
    Json foreign = record(unknown);
    foreign["installation_id"] = "inst-2";
    ProtectSetupRecord(State() / "updates" / unknown / "completed.dpapi", foreign);
    EXPECT_EQ(Failure([&] { ClearSetupCompletedUpdates(State(), Root(), "inst-1", true); }),
              "Nieznany zapis zakonczonej operacji. Zachowano kopie.");
    EXPECT_TRUE(fs::exists(State() / "updates" / unknown));

    // A leftover upgrade journal that does not read as a valid operation of this installation also
    // stops clean-up, with its own sentence.
    ProtectSetupRecord(State() / "upgrade.dpapi", Json{{"owner", "KorvaneSETUP"}, {"id", "x"}, {"root", Root().string()}});
    EXPECT_EQ(Failure([&] { ClearSetupCompletedUpdates(State(), Root(), "inst-1", true); }),
              "Nieznany zapis przerwanej operacji. Zachowano kopie.");
}

TEST_F(KorvaneUpgradeFiles, AReturnPointIsSavedOnlyFromAnApprovedCheckedSnapshot) {
    platform::CreateDirectoriesNoLinks(State(), 0700);
    const std::string id(32, 'e');
    const fs::path backup = State() / "updates" / id / "backup";
    const std::string srvSha(64, '1');
    const Json srvReceipt{{"owner", "KorvaneSETUP"}, {"component", "KorvaneSRV"}, {"version", "0.9.8"},
                          {"sha256", srvSha}, {"files", {"KorvaneSRV.exe"}}};
    // Builds an installation with the server program, its receipt listing that program, a ready
    // database marker carrying inst-1 and schema hash s1, and a protected school record in State.
    Put(Root() / "KorvaneSRV/KorvaneSRV.exe", "server");
    Put(Root() / "KorvaneSRV/.korvane-installation.json", WriteJson(srvReceipt));
    Put(Root() / "KorvaneDB/installation.json",
                   WriteJson(Json{{"status", "ready"}, {"installation_id", "inst-1"}, {"schema_sha256", "s1"}}));
    Put(State() / "school.dpapi", "protected");
    Json source = test::MakeManifest({.version = "0.9.8"});
    source["components"]["KorvaneSRV"]["sha256"] = srvSha;
    Json journal{{"owner", "KorvaneSETUP"}, {"id", id}, {"root", Root().string()}, {"installation_id", "inst-1"},
                 {"source", source}, {"keep_good", true}, {"backup_utc", "2026-12-13T23:00:00.0000000+00:00"}};
    // The snapshot copies the installation tree and the state tree without updates, and stores
    // both inventories in the journal for the point to check later.
    journal["backup_files"] = CopySetupUpgradeSnapshot(Root(), backup / "KORVANE");
    journal["state_files"] = CopySetupUpgradeSnapshot(State(), backup / "bootstrap", {"updates"});

    // With keep_good false, saving returns without error and writes no point.
    Json no = journal;
    no["keep_good"] = false;
    SaveSetupReturnPoint(State(), Root(), no);
    EXPECT_FALSE(fs::exists(State() / "return-point.dpapi")) << "the owner said no";

    // A source whose server hash differs from the installed receipt is refused, and no point file
    // is left behind.
    Json otherServer = journal;
    otherServer["source"]["components"]["KorvaneSRV"]["sha256"] = std::string(64, '2');
    EXPECT_EQ(Failure([&] { SaveSetupReturnPoint(State(), Root(), otherServer); }),
              "Punkt powrotu nie odpowiada poprzedniemu wydaniu SRV.");
    EXPECT_FALSE(fs::exists(State() / "return-point.dpapi"));

    // The saved point carries the operation id, kind known-good, the schema hash read from
    // installation.json and one program, KorvaneSRV.
    SaveSetupReturnPoint(State(), Root(), journal);
    const auto point = ReadSetupReturnPoint(State(), Root(), "inst-1", true);
    ASSERT_TRUE(point);
    EXPECT_EQ(JsonString(*point, "id"), id);
    EXPECT_EQ(JsonString(*point, "kind"), "known-good");
    EXPECT_EQ(JsonString(*point, "schema_sha256"), "s1");
    EXPECT_EQ((*point)["programs"].size(), 1u);
    // Reading the point for another installation is refused.
    EXPECT_EQ(Failure([&] { ReadSetupReturnPoint(State(), Root(), "inst-2", false); }),
              "Nie potwierdzono punktu powrotu tej szkoly. Zachowano kopie.");

    // Changing a snapshot file after the point was saved makes the next read refuse, so the point
    // is checked against its snapshot on every read.
    Put(backup / "KORVANE/KorvaneSRV/KorvaneSRV.exe", "changed");
    EXPECT_EQ(Failure([&] { ReadSetupReturnPoint(State(), Root(), "inst-1", true); }),
              "Kopia zapasowa jest niepelna lub zmieniona. Zachowano stan aktualizacji.");
}

// Records someone else wrote or changed are refused with their sentence,
// never followed through a link and never taken for this installation's.
TEST_F(KorvaneUpgradeFiles, HostileOperationJournalsAreRefused) {
    // Each case writes its journal protected, reads it back for inst-1, and then removes the file
    // so no case sees another's journal.
    platform::CreateDirectoriesNoLinks(State(), 0700);
    const Json upgrade{{"owner", "KorvaneSETUP"},
                       {"id", std::string(32, 'f')},
                       {"root", Root().string()},
                       {"installation_id", "inst-1"},
                       {"binding", "installed:inst-1"},
                       {"source", test::MakeManifest({.version = "0.9.8"})},
                       {"target", test::MakeManifest({.version = "0.9.10", .currentOnly = true})},
                       {"components", {"KorvaneSRV", "KorvaneTCR"}},
                       {"phase", "backup"}};
    const Json restore{{"owner", "KorvaneSETUP"},     {"id", std::string(32, 'e')},
                       {"root", Root().string()},     {"installation_id", "inst-1"},
                       {"point_id", std::string(32, 'd')}, {"components", {"KorvaneSRV"}},
                       {"phase", "prepare"},          {"database", true}};
    // Upgrade journals refuse an owner or root mismatch as foreign, another installation with its
    // own sentence, and a malformed id, phase, program list or source as damaged. Restore journals
    // refuse every one of these faults with one sentence.
    const char* kUpgradeForeign = "Nieprawidlowy zapis aktualizacji tej instalacji.";
    const char* kUpgradeDamaged = "Nieprawidlowy zapis aktualizacji.";
    const char* kRestoreRefused = "Przywrocenie wznow tym samym kluczem i loginem. Zachowano dane i kopie.";
    struct Case {
        const char* what;
        bool restoreJournal;
        std::function<void(Json&)> change;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"an upgrade of this installation", false, [](Json&) {}, ""},
        {"foreign owner", false, [](Json& j) { j["owner"] = "Someone"; }, kUpgradeForeign},
        {"another root", false, [](Json& j) { j["root"] = "/elsewhere/KORVANE"; }, kUpgradeForeign},
        {"another installation", false, [](Json& j) { j["installation_id"] = "inst-2"; },
         "Aktualizacja nalezy do innej instalacji szkoly."},
        {"an id that names no folder of ours", false, [](Json& j) { j["id"] = "../../etc"; }, kUpgradeDamaged},
        {"an unknown phase", false, [](Json& j) { j["phase"] = "done"; }, kUpgradeDamaged},
        {"a program that is no program", false, [](Json& j) { j["components"] = {"KorvaneSRV", "../KorvaneDB"}; },
         kUpgradeDamaged},
        {"a program that is no name", false, [](Json& j) { j["components"] = {"KorvaneSRV", 7}; }, kUpgradeDamaged},
        {"a source that is no release", false, [](Json& j) { j["source"] = "0.9.8"; }, kUpgradeDamaged},
        {"a restore of this installation", true, [](Json&) {}, ""},
        {"restore: foreign owner", true, [](Json& j) { j["owner"] = "Someone"; }, kRestoreRefused},
        {"restore: another installation", true, [](Json& j) { j["installation_id"] = "inst-2"; }, kRestoreRefused},
        {"restore: another root", true, [](Json& j) { j["root"] = "/elsewhere/KORVANE"; }, kRestoreRefused},
        {"restore: a point that names no folder of ours", true, [](Json& j) { j["point_id"] = "../x"; },
         kRestoreRefused},
        {"restore: a program that is no name", true, [](Json& j) { j["components"] = {Json::object()}; },
         kRestoreRefused},
        {"restore: a program that is no program", true, [](Json& j) { j["components"] = {"KorvaneDB"}; },
         kRestoreRefused},
    };
    for (const auto& c : cases) {
        Json journal = c.restoreJournal ? restore : upgrade;
        c.change(journal);
        const fs::path file = State() / (c.restoreJournal ? "restore.dpapi" : "upgrade.dpapi");
        ProtectSetupRecord(file, journal);
        const auto read = [&] {
            if (c.restoreJournal) {
                (void)ReadSetupRestore(State(), Root(), "inst-1");
            } else {
                (void)ReadSetupUpgrade(State(), Root(), "inst-1");
            }
        };
        EXPECT_EQ(Failure(read), c.refusal.empty() ? "(no error)" : c.refusal) << c.what;
        fs::remove(file);
    }

    // A journal that is a link to a record elsewhere is never read.
    ProtectSetupRecord(temp_.Path() / "elsewhere.dpapi", upgrade);
    // The linked record is itself a valid journal of inst-1, so the refusal comes from the link
    // alone.
    fs::create_symlink(temp_.Path() / "elsewhere.dpapi", State() / "upgrade.dpapi");
    EXPECT_EQ(Failure([&] { ReadSetupUpgrade(State(), Root(), "inst-1"); }), kUpgradeForeign);
    ProtectSetupRecord(temp_.Path() / "elsewhere-restore.dpapi", restore);
    fs::create_symlink(temp_.Path() / "elsewhere-restore.dpapi", State() / "restore.dpapi");
    EXPECT_EQ(Failure([&] { ReadSetupRestore(State(), Root(), "inst-1"); }), kRestoreRefused);
}

// A return point whose snapshot reaches out through a link, or whose record
// is one, is not this school's point.
TEST_F(KorvaneUpgradeFiles, AReturnPointWithALinkIsRefused) {
    platform::CreateDirectoriesNoLinks(State(), 0700);
    const std::string id(32, 'c');
    const fs::path snapshot = State() / "updates" / id / "backup";
    // The snapshot holds the server program and a state record. A file link and a folder link
    // point outside it to a file with the same contents, so only link handling can refuse them.
    Put(snapshot / "KORVANE/KorvaneSRV/KorvaneSRV.exe", "server");
    Put(snapshot / "bootstrap/school.dpapi", "record");
    Put(temp_.Path() / "outside/KorvaneSRV.exe", "server");
    fs::create_symlink(temp_.Path() / "outside/KorvaneSRV.exe", snapshot / "KORVANE/KorvaneSRV/linked.exe");
    fs::create_directory_symlink(temp_.Path() / "outside", snapshot / "KORVANE/KorvaneOffice");
    const Json point{{"owner", "KorvaneSETUP"},
                     {"kind", "known-good"},
                     {"id", id},
                     {"root", Root().string()},
                     {"installation_id", "inst-1"},
                     {"backup_files", {Json{{"path", "KorvaneSRV/KorvaneSRV.exe"}, {"sha256", Sha256Hex("server")}}}},
                     {"state_files", {Json{{"path", "school.dpapi"}, {"sha256", Sha256Hex("record")}}}}};
    const char* kChanged = "Kopia zapasowa jest niepelna lub zmieniona. Zachowano stan aktualizacji.";
    const char* kForeign = "Nie potwierdzono punktu powrotu tej szkoly. Zachowano kopie.";
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string refusal;
    };
    // Faults in a listed path are refused as a changed copy, covering a file link, a folder link
    // and a path climbing out with "..". Another owner, installation or kind is refused as a
    // foreign point.
    const std::vector<Case> cases = {
        {"the point as saved", [](Json&) {}, "(no error)"},
        {"a file that is a link", [](Json& p) { p["backup_files"][0]["path"] = "KorvaneSRV/linked.exe"; }, kChanged},
        {"a folder that is a link", [](Json& p) { p["backup_files"][0]["path"] = "KorvaneOffice/KorvaneSRV.exe"; },
         kChanged},
        {"a path that climbs out", [](Json& p) { p["backup_files"][0]["path"] = "../../../outside/KorvaneSRV.exe"; },
         kChanged},
        {"foreign owner", [](Json& p) { p["owner"] = "Someone"; }, kForeign},
        {"another installation", [](Json& p) { p["installation_id"] = "inst-2"; }, kForeign},
        {"another kind", [](Json& p) { p["kind"] = "snapshot"; }, kForeign},
    };
    for (const auto& c : cases) {
        Json changed = point;
        c.change(changed);
        // Each case overwrites return-point.dpapi, so every read sees only that case's record.
        ProtectSetupRecord(State() / "return-point.dpapi", changed);
        EXPECT_EQ(Failure([&] { ReadSetupReturnPoint(State(), Root(), "inst-1", true); }), c.refusal) << c.what;
    }
    // The file is replaced by a link to a valid point elsewhere, and the link alone makes it
    // refused as foreign, even with the last argument false.
    fs::remove(State() / "return-point.dpapi");
    ProtectSetupRecord(temp_.Path() / "point.dpapi", point);
    fs::create_symlink(temp_.Path() / "point.dpapi", State() / "return-point.dpapi");
    EXPECT_EQ(Failure([&] { ReadSetupReturnPoint(State(), Root(), "inst-1", false); }), kForeign);
}

}  // namespace
}  // namespace korvane
