/*
 * Builds release download areas from programs in the build tree and checks them as an installer
 * would: every package a manifest names must sit at its path with its size and hash, each ZIP must
 * hold exactly its inventory, and each program inside must carry the release's version and build.
 * ReadZip, Ids and Entry read archives and the one or two component maps a manifest holds. The
 * fixture gives each test a fresh downloads directory and points the builder's inputs at the build
 * tree. The tests cover the package set of each shape, a corrected build that leaves earlier files
 * and snapshots in place, and the SAL stick with its install profile.
 */
#include "tools/release/ReleaseBuilder.h"
#include "tools/release/SalStick.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "tests/tools/ToolsTestSupport.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <set>

namespace korvane::release {
namespace {

namespace fs = std::filesystem;

// Loads every archive entry into memory as name to content, reading stat.size bytes each; an
// archive that does not open fails the current test and yields an empty map.
std::map<std::string, std::string> ReadZip(const fs::path& file) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr) << file;
    std::map<std::string, std::string> entries;
    if (!archive) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string content(stat.size, '\0');
        zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(entry, content.data(), stat.size);
        zip_fclose(entry);
        entries[stat.name] = content;
    }
    zip_close(archive);
    return entries;
}

// Collects ids from the top-level components and, when present, from school_office.components; an
// id present in both maps appears once in the set.
std::set<std::string> Ids(const Json& manifest) {
    std::set<std::string> ids;
    for (const auto& [id, entry] : manifest["components"].items()) ids.insert(id);
    if (manifest.contains("school_office")) {
        for (const auto& [id, entry] : manifest["school_office"]["components"].items()) ids.insert(id);
    }
    return ids;
}

// The top-level map is searched first, so an id present in both maps resolves to the top-level
// entry.
Json Entry(const Json& manifest, const std::string& id) {
    if (manifest["components"].contains(id)) return manifest["components"][id];
    return manifest["school_office"]["components"][id];
}

class ReleaseBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random 32-hex suffix keeps this test's download area apart from any other run at the
        // same time.
        downloads_ = fs::temp_directory_path() / ("korvane-release-test-" + NewGuid().Hex32());
        inputs_.programs = test::BuildDir() / "tools/programs";
        inputs_.srv = test::BuildDir() / "tools/school-server/KorvaneSRV.exe";
        ASSERT_TRUE(fs::exists(inputs_.programs / "KorvaneTCR.exe")) << "stand-in programs are not built";
    }
    void TearDown() override { fs::remove_all(downloads_); }

    Json Read(const std::string& relative) {
        // Reads at most 1 MiB; a missing or unparsable file gives a null Json, which then fails
        // the equality checks instead of throwing.
        const auto text = platform::ReadFileLimited(downloads_ / relative, 1024 * 1024);
        return text ? TryParseJson(*text).value_or(Json()) : Json();
    }

    // Every package of the set is where the manifest says, with its size and
    // hash; every ZIP holds exactly its inventory; programs carry the
    // release's version and build; the database payload matches its manifest.
    void ExpectValid(const Json& manifest, int build) {
        const auto version = manifest["version"].get<std::string>();
        for (const auto& id : Ids(manifest)) {
            SCOPED_TRACE(version + " " + id);
            const auto entry = Entry(manifest, id);
            const auto file = entry["file"].get<std::string>();
            // Paths must begin with releases/VERSION/ID/, e.g. releases/0.9.8/KorvaneTCR/ for
            // KorvaneTCR in 0.9.8.
            EXPECT_TRUE(file.starts_with("releases/" + version + "/" + id + "/"));
            const auto path = downloads_ / file;
            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(fs::file_size(path), entry["size"].get<std::uint64_t>());
            EXPECT_EQ(Sha256FileHex(path), entry["sha256"].get<std::string>());
            // Only ZIP packages carry an inventory and a program; any other package is checked by
            // size and hash alone.
            if (!file.ends_with(".zip")) continue;

            const auto entries = ReadZip(path);
            ASSERT_TRUE(entries.contains("runtime-files.json"));
            const auto inventory = TryParseJson(entries.at("runtime-files.json")).value();
            EXPECT_EQ(inventory["version"], version);
            // The inventory lists every file but itself, so its own name is added before comparing
            // with the archive's names.
            std::set<std::string> listed{"runtime-files.json"};
            for (const auto& name : inventory["files"]) listed.insert(name.get<std::string>());
            std::set<std::string> present;
            for (const auto& [name, content] : entries) present.insert(name);
            EXPECT_EQ(listed, present);

            // The program is written to a file because the version and resource readers take a
            // path; it is removed before any assertion below can end the loop.
            const auto exe = downloads_ / (".check-" + id + ".exe");
            ASSERT_TRUE(entries.contains(id + ".exe"));
            platform::WriteFileAtomic(exe, entries.at(id + ".exe"));
            const auto block = platform::ReadVersionBlock(exe);
            const auto table = platform::ReadResourceTable(exe);
            fs::remove(exe);
            // Restamping keeps the program's other resources.
            if (id == "KorvaneSRV") {
                ASSERT_TRUE(table);
                EXPECT_TRUE(table->Find("RT_RCDATA", "KORVANE_SCHOOL_CONTRACTS"));
            }
            ASSERT_TRUE(block);
            // Major, minor and release must spell the manifest version, e.g. 0, 9 and 8 for 0.9.8.
            EXPECT_EQ(std::to_string(block->Major()) + "." + std::to_string(block->Minor()) + "." +
                          std::to_string(block->Release()),
                      version);
            EXPECT_EQ(static_cast<int>(block->Build()), build);

            if (id == "KorvaneSRV") {
                EXPECT_TRUE(entries.contains("KorvaneTls.exe"));
                // The server package bundles a database payload whose manifest lists each file and
                // its hash; each listed file must be in the archive under
                // database-payload/payload/ with matching content.
                const auto payload = TryParseJson(entries.at("database-payload/database-payload.json")).value();
                EXPECT_EQ(payload["engine_version"], "10.11.14");
                std::set<std::string> paths;
                for (const auto& item : payload["files"]) {
                    const auto name = "database-payload/payload/" + item["path"].get<std::string>();
                    ASSERT_TRUE(entries.contains(name)) << name;
                    EXPECT_EQ(Sha256Hex(entries.at(name)), item["sha256"]) << name;
                    paths.insert(item["path"].get<std::string>());
                }
                for (const char* required : {"engine/bin/mariadbd.exe", "engine/bin/mariadb-install-db.exe",
                                             "engine/bin/mariadb.exe", "KorvaneSRV/libmariadb.dll", "SCHOOL.sql"}) {
                    EXPECT_TRUE(paths.contains(required)) << required;
                }
            }
        }
        // The by-server snapshot is named after the server package's hash and must equal the
        // manifest without its current_only flag.
        const auto srv = manifest["components"]["KorvaneSRV"]["sha256"].get<std::string>();
        auto snapshot = manifest;
        snapshot.erase("current_only");
        EXPECT_EQ(Read("releases/" + version + "/by-server/" + srv + ".json"), snapshot);
    }

    fs::path downloads_;
    ReleaseInputs inputs_;
};

// Each case pairs a spec string with the ids, school_office presence and profile its shape must
// produce; all four builds share one download area.
TEST_F(ReleaseBuilderTest, EachShapeHasItsPackageSetAndValidatesAgainstItsOwnHashes) {
    const struct {
        const char* spec;
        std::set<std::string> ids;
        bool office;
        const char* profile;
    } cases[] = {
        {"version=0.9.4,shape=legacy,build=1",
         {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP"}, false, ""},
        {"version=0.9.7,shape=office,build=4",
         {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP", "KorvaneSAL",
          "KorvaneTCR", "KorvaneOffice"},
         true, ""},
        {"version=0.9.8,shape=full,build=12",
         {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP", "KorvaneSAL",
          "KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB"},
         true, "full"},
        {"version=0.9.9,shape=teaching,build=2,channel=beta",
         {"KorvaneSRV", "KorvaneBRD", "KorvaneONX", "KorvaneSETUP", "KorvaneTCR"}, true, "teaching"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto spec = ParseReleaseSpec(c.spec);
        const auto manifest = BuildRelease(spec, inputs_, downloads_);
        EXPECT_EQ(Ids(manifest), c.ids);
        EXPECT_EQ(manifest.contains("school_office"), c.office);
        EXPECT_EQ(JsonString(manifest, "profile"), c.profile);
        EXPECT_EQ(manifest["current_only"], true);
        // Every shape except legacy gives the server entry a build field.
        EXPECT_EQ(Entry(manifest, "KorvaneSRV").contains("build"), spec.shape != Shape::Legacy);
        EXPECT_EQ(manifest["vps_compatibility"]["sha256"], ContractSha256("vps-demo.1"));
        ExpectValid(manifest, spec.build);
    }
    // After the builds, stable may point at 0.9.8; pointing it at 0.9.9, built with channel=beta,
    // must throw, and a spec without build= is refused.
    PublishPointer(downloads_, "stable", "0.9.8");
    EXPECT_EQ(Read("stable.json")["version"], "0.9.8");
    // The pointer file does not carry the current_only flag.
    EXPECT_FALSE(Read("stable.json").contains("current_only"));
    EXPECT_THROW(PublishPointer(downloads_, "stable", "0.9.9"), SetupError);
    EXPECT_THROW(ParseReleaseSpec("version=0.9.7,shape=full"), SetupError);
}

// Builds 0.9.8 twice in one download area; the second build has build=2 and names two components
// in correct=, which get new entries while the rest stay as in the first.
TEST_F(ReleaseBuilderTest, ACorrectedBuildKeepsThePublishedFilesAndTheOldSnapshot) {
    const auto first = BuildRelease(ParseReleaseSpec("version=0.9.8,shape=full,build=1"), inputs_, downloads_);
    const auto corrected =
        BuildRelease(ParseReleaseSpec("version=0.9.8,shape=full,build=2,correct=KorvaneTCR+KorvaneSRV"), inputs_,
                     downloads_);
    EXPECT_EQ(Entry(corrected, "KorvaneTCR")["build"], 2);
    // A corrected component goes under an extra build directory, here 2, inside its component
    // folder.
    EXPECT_EQ(Entry(corrected, "KorvaneTCR")["file"], "releases/0.9.8/KorvaneTCR/2/KorvaneTCR-0.9.8-win32.zip");
    EXPECT_EQ(Entry(corrected, "KorvaneBRD"), Entry(first, "KorvaneBRD"));
    const auto oldSrv = first["components"]["KorvaneSRV"]["sha256"].get<std::string>();
    EXPECT_NE(corrected["components"]["KorvaneSRV"]["sha256"], oldSrv);
    // The first server package's hash is listed in compatible_srv_sha256 of the corrected
    // manifest.
    EXPECT_EQ(corrected["compatible_srv_sha256"], Json::array({oldSrv}));
    // The old server build still finds its own snapshot and its unchanged files.
    auto oldSnapshot = first;
    oldSnapshot.erase("current_only");
    EXPECT_EQ(Read("releases/0.9.8/by-server/" + oldSrv + ".json"), oldSnapshot);
    EXPECT_EQ(Sha256FileHex(downloads_ / Entry(first, "KorvaneTCR")["file"].get<std::string>()),
              Entry(first, "KorvaneTCR")["sha256"]);
    // release.json now holds the corrected manifest, while the snapshot of the first server hash
    // still holds the first.
    EXPECT_EQ(Read("releases/0.9.8/release.json"), corrected);
}

// The stick carries the school release's own manifest and SAL package,
// and a profile that pins both to the school server.
TEST_F(ReleaseBuilderTest, SalStickCarriesTheReleaseAndItsProfile) {
    const auto manifest = BuildRelease(ParseReleaseSpec("version=0.9.8,shape=full,build=1"), inputs_, downloads_);
    const fs::path stick = downloads_ / "stick";
    const auto text = [](const fs::path& file) { return platform::ReadFileLimited(file, 1 << 20).value_or("absent"); };
    // Fields in order: version, server id, server URL, certificate hash and school name, as the
    // expected INI below spells them out.
    const SalStickSpec spec{"0.9.8", "41", "https://10.0.0.5:8443", std::string(64, 'b'), "SP 7"};
    PrepareSalStick(downloads_, spec, {}, stick);
    const std::string release = text(stick / "release.json");
    // The stick's release.json is a copy of the published manifest, and the profile pins its
    // SHA-256.
    EXPECT_EQ(release, text(downloads_ / "releases" / "0.9.8" / "release.json"));
    EXPECT_EQ(Sha256FileHex(stick / "KorvaneSAL.zip"), Entry(manifest, "KorvaneSAL")["sha256"]);
    // Expected profile: schema 117, the release and its manifest hash under sal_install, then the
    // server's id, URL and certificate hash under srv.
    EXPECT_EQ(text(stick / "KorvaneSAL-install.ini"),
              "[sal_install]\nschema=117\nrelease=0.9.8\nmanifest_sha256=" + Sha256Hex(release) +
                  "\nschool_name=SP 7\n[srv]\nserver_id=41\nurl=https://10.0.0.5:8443\ntls_cert_sha256=" +
                  std::string(64, 'b') + "\n");
    // This stick carries no setup program.
    EXPECT_FALSE(fs::exists(stick / "KorvaneSETUP.exe"));

    // With the server's key the station window can pin it too.
    SalStickSpec pinned = spec;
    pinned.publicKey = std::string(512, 'C');
    PrepareSalStick(downloads_, pinned, {}, stick);
    EXPECT_TRUE(text(stick / "KorvaneSAL-install.ini").ends_with("\ntls_cert_sha256=" + std::string(64, 'b') +
                                                                  "\ntls_public_key=" + std::string(512, 'C') + "\n"));

    SalStickSpec injected = spec;
    // A name with line breaks would write its own srv section and server_id into the INI, so it
    // must be refused.
    injected.schoolName = "SP 7\n[srv]\nserver_id=9";
    EXPECT_THROW(PrepareSalStick(downloads_, injected, {}, stick), SetupError);
    SalStickSpec missing = spec;
    // A version with no built release under downloads_ is refused as well.
    missing.version = "0.9.9";
    EXPECT_THROW(PrepareSalStick(downloads_, missing, {}, stick), SetupError);
}

}  // namespace
}  // namespace korvane::release
