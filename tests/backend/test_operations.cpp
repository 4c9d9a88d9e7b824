/*
 * Tests the installation operations. OperationFor maps the components string to an operation.
 * IsReleaseChannel accepts only exact channel names. BuildInstallationRequest sets the JSON
 * request's members in a fixed order. InstallationNeedsElevation decides from the operation, the
 * request and files under the known folders. The Elevation fixture builds each request with an
 * empty code and the stable channel, then creates or removes receipt and school-context files to
 * show how the state on disk changes the decision.
 */
#include "backend/uSetupOperations.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// An empty string means the school server. Operations are picked only by exact, case-sensitive @
// names, so "@UPGRADE" and any list of program names fall to Workstation.
TEST(Operations, DispatchOrderAndCase) {
    struct Case {
        std::string components;
        Operation operation;
    };
    const Case cases[] = {
        {"", Operation::SchoolServer},
        {"@onyx-update", Operation::OnyxUpdate},
        {"@maintain-installed", Operation::MaintainInstalled},
        {"@sal-window", Operation::SalWindow},
        {"@return-info", Operation::ReturnInfo},
        {"@restore", Operation::Restore},
        {"@upgrade", Operation::Upgrade},
        {"@sync-programs", Operation::SyncPrograms},
        {"@inspect-local", Operation::InspectLocal},
        {"@inspect-resume", Operation::InspectResume},
        {"@UPGRADE", Operation::Workstation},
        {"KorvaneADM,KorvaneTCR", Operation::Workstation},
    };
    for (const auto& c : cases) EXPECT_EQ(OperationFor(c.components), c.operation) << c.components;
}

TEST(Operations, ReleaseChannelsAreExact) {
    EXPECT_TRUE(IsReleaseChannel("beta"));
    EXPECT_TRUE(IsReleaseChannel("stable"));
    EXPECT_FALSE(IsReleaseChannel("Stable"));
    EXPECT_FALSE(IsReleaseChannel(" stable"));
    EXPECT_FALSE(IsReleaseChannel(""));
}

TEST(Operations, RequestMembersAndEmptyAuth) {
    // Fields in order: code, channel, server to replace, components, auth. An empty auth text
    // leaves the auth member out entirely.
    InstallationRequest run{SecretText::Copy("KOD"), "stable", 0, "", {}};
    Json request = BuildInstallationRequest(run, "/opt/KorvaneSETUP.exe").value;
    EXPECT_EQ(request.find("auth"), request.end());
    std::vector<std::string> names;
    for (const auto& [name, value] : request.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"code", "channel", "replace_server", "components",
                                               "log_directory", "installer_path"}));
    EXPECT_TRUE(request["replace_server"].is_number_integer());

    // The auth text is parsed into a nested object, and a replace id of 2^53 + 1 keeps all its
    // digits.
    InstallationRequest upgrade{SecretText::Copy("KOD"), "beta", 9007199254740993LL, "@upgrade",
                                SecretText::Copy(R"({"mode":"first","email":"a@b.pl","pin":"1234"})")};
    Json withAuth = BuildInstallationRequest(upgrade, "/opt/KorvaneSETUP.exe").value;
    EXPECT_EQ(withAuth["auth"]["mode"], "first");
    EXPECT_EQ(withAuth["replace_server"].get<std::int64_t>(), 9007199254740993LL);
}

class Elevation : public testing::Test {
protected:
    test::TempRoot root;
    platform::KnownFolders folders = platform::GetKnownFolders();

    void Touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "{}";
    }
    bool Needs(const std::string& components, const std::string& auth = "") {
        const InstallationRequest run{{}, "stable", 0, components, SecretText::Copy(auth)};
        // Every request is built with an empty code, so only components, auth and the files on
        // disk vary.
        return InstallationNeedsElevation(components, BuildInstallationRequest(run, "/opt/KorvaneSETUP.exe").value, folders);
    }
    fs::path SchoolContext() { return folders.programData / "KorvaneSETUP/bootstrap/school.dpapi"; }
    fs::path Receipt(const char* program) {
        return folders.programW6432 / "KORVANE" / program / ".korvane-installation.json";
    }
};

// On a computer without receipts or school context, the first group always needs elevation and the
// second never does.
TEST_F(Elevation, AlwaysElevatedOperations) {
    for (const char* c : {"", "@return-info", "@restore", "@inspect-local", "@inspect-resume", "@sal-window"}) {
        EXPECT_TRUE(Needs(c)) << c;
    }
    for (const char* c : {"@upgrade", "@sync-programs", "@maintain-installed", "@onyx-update", "KorvaneADM"}) {
        EXPECT_FALSE(Needs(c)) << c << " on a clean computer";
    }
}

// Only a list item that is exactly KorvaneSAL elevates. Names that only contain it, with a prefix
// or a suffix, do not.
TEST_F(Elevation, ProgramListsWithTheStationProgram) {
    EXPECT_TRUE(Needs("KorvaneADM,KorvaneSAL"));
    EXPECT_TRUE(Needs("KorvaneSAL"));
    EXPECT_FALSE(Needs("KorvaneADM,KorvaneSALX"));
    EXPECT_FALSE(Needs("KorvaneADM,XKorvaneSAL"));
}

TEST_F(Elevation, StateOnDiskDecides) {
    // A KorvaneSAL receipt makes @sync-programs and @maintain-installed elevate but not
    // @onyx-update. A KorvaneTMS receipt makes only @maintain-installed elevate.
    Touch(Receipt("KorvaneSAL"));
    EXPECT_TRUE(Needs("@sync-programs"));
    EXPECT_TRUE(Needs("@maintain-installed"));
    EXPECT_FALSE(Needs("@onyx-update"));
    // Each file is removed after its checks, so the next block starts from a clean computer again.
    fs::remove(Receipt("KorvaneSAL"));
    Touch(Receipt("KorvaneTMS"));
    EXPECT_FALSE(Needs("@sync-programs"));
    EXPECT_TRUE(Needs("@maintain-installed"));
    fs::remove(Receipt("KorvaneTMS"));

    EXPECT_FALSE(Needs("@upgrade", "{\"mode\":\"teacher\"}"));
    // The school context file makes @onyx-update, @maintain-installed and a teacher-mode @upgrade
    // elevate.
    Touch(SchoolContext());
    EXPECT_TRUE(Needs("@onyx-update"));
    EXPECT_TRUE(Needs("@maintain-installed"));
    EXPECT_TRUE(Needs("@upgrade", "{\"mode\":\"teacher\"}"));
    // Administrator credentials do not elevate by themselves.
    EXPECT_FALSE(Needs("@upgrade", "{\"mode\":\"first\"}"));
}

}  // namespace
}  // namespace korvane
