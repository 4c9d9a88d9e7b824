#pragma once
// A private MariaDB instance per test, cheaply: one data folder is
// initialised once per test program (about 3 s and 110 MB) and copied into
// each test's database root, which the engine then resumes. Every service a
// test starts is stopped from the records in TearDown and at exit.
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "modules/DB/KorvaneDbSchema.h"
#include "platform/KnownFolders.h"
#include "tests/support/ServiceSweep.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvane::test {

// The loopback port of this test program's instances, reserved for it alone.
int TestDbPort();
int SpareTestPort();  // a second one, for a test that takes the first away
KorvaneDbIdentity TestIdentity();
// An engine without network on the given clock (the system's by default),
// its service manager keeping its records in serviceFolder (none when empty).
std::unique_ptr<KorvaneEngine> NewDbTestEngine(const std::filesystem::path& serviceFolder,
                                               platform::Clock& clock = platform::SystemClock());
KorvaneDbIdentity OtherSchool();  // same RSPO, another installation

// Writes the reference release's database payload into folder and returns
// {payload folder, manifest}.
std::pair<std::filesystem::path, std::filesystem::path> WriteTestPayload(const std::filesystem::path& folder);
// Rewrites the payload manifest after a test changed a payload file.
void RehashPayload(const std::filesystem::path& payload, const std::filesystem::path& manifest);

class DbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An engine with the service manager of the test's system root.
    KorvaneEngine& Engine() { return *engine_; }
    // A root whose path holds a blank.
    std::filesystem::path Root() const { return root_.Path() / "Program Files" / "Korvane DB"; }
    std::filesystem::path SrvDir() const { return root_.Path() / "srv stage"; }
    std::filesystem::path ServiceFolder() const { return services_; }

    KorvaneDbPlan Install(const KorvaneDbIdentity& identity = TestIdentity()) {
        return InstallKorvaneDb(Engine(), identity, Root(), payload_, manifest_, SrvDir(), [] { return TestDbPort(); });
    }
    // A root prepared from the shared initialised template: receipt
    // "installing", data and secrets in place, not yet started.
    void SeedFromTemplate(bool schemaComplete = false);
    // Runs SQL as root through the stored secret.
    std::string RootQuery(const std::string& sql, const std::string& database = "mysql");
    std::string SchoolQuery(const std::string& sql) { return RootQuery(sql, "school_" + TestIdentity().rspo); }
    // Option files left in the private folder.
    std::vector<std::string> LeftOptionFiles() const;

    TempRoot root_;
    std::filesystem::path services_;
    std::filesystem::path payload_, manifest_;
    std::unique_ptr<KorvaneEngine> engine_;
};

}  // namespace korvane::test
