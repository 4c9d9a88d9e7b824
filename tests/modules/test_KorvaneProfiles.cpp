/*
 * Tests how SetSetupClient writes a client program's profile and the per-school profile
 * schools/<server_id>.ini under Root(), using a bootstrap JSON and a school identity. The fixture
 * builds the bootstrap, the exact expected profile text and the profile paths, and it reads and
 * writes files directly. Tests that already hold a profile use it to decide whether the profile
 * may be replaced, kept silently, or the call stopped. The remaining tests check that every
 * SetupError leaves the files as they were, or leaves no Root directory at all.
 */
#include "ModulesTestSupport.h"
#include "ProfilesTestSupport.h"
#include "common/Errors.h"
#include "modules/Profiles/KorvaneClientProfile.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The default LAN endpoint. Expected() uses it too, so accepted cases compare against the same url
// line.
constexpr const char* kEndpoint = "https://10.0.0.5:8443";

// Engine(), Root(), School() and SchoolModulus() come from the base fixture; every call under test
// gets them as they are.
class ClientProfile : public test::ProfilesTest {
protected:
    // Keys in extra replace or add to the base request. For example, Bootstrap({{"server_id",
    // "41"}}) sends the id as text instead of the number 41.
    Json Bootstrap(Json extra = Json::object()) const {
        // The school name holds a CR LF pair and a trailing space. The tests expect "SP 7  w
        // Lesznie": each break character becomes a space and the trailing space is dropped.
        Json bootstrap{{"server_id", 41}, {"lan_endpoint", kEndpoint}, {"school_name", "SP 7\r\nw Lesznie "}};
        for (const auto& [key, value] : extra.items()) bootstrap[key] = value;
        return bootstrap;
    }
    // The exact [srv] section that a program profile must hold. The school profile holds the same
    // text with a school_name line appended.
    std::string Expected(std::string_view endpoint = kEndpoint, std::string_view serverId = "41") const {
        return "[srv]\nurl=" + std::string(endpoint) + "\nserver_id=" + std::string(serverId) +
               "\ntls_cert_sha256=" + School().fingerprint + "\ntls_public_key=" + SchoolModulus() + "\n";
    }
    // With no name this gives Root()/<app>/<app>.ini, such as Root()/KorvaneTMS/KorvaneTMS.ini. A
    // name replaces only the file name in the same directory.
    fs::path Profile(std::string_view app, std::string_view name = {}) const {
        return Root() / std::string(app) / (name.empty() ? std::string(app) + ".ini" : std::string(name));
    }
    // Parent directories are created first because Root() may have been removed by the case loop
    // just before.
    void Put(const fs::path& file, const std::string& text) const {
        fs::create_directories(file.parent_path());
        test::WriteAll(file, text);
    }
    // A missing file gives nullopt, so comparisons tell an absent profile apart from an empty one.
    std::optional<std::string> Get(const fs::path& file) const {
        if (!fs::exists(file)) return std::nullopt;
        return test::ReadAll(file);
    }
};

// A profile for server id 77, which is not the bootstrap's 41, so it counts as another
// installation.
constexpr const char* kOtherSchool = "[srv]\nurl=https://10.9.9.9:8443\nserver_id=77\n";

TEST_F(ClientProfile, WritesTheProgramAndSchoolProfiles) {
    SetSetupClient(Engine(), Root(), "KorvaneBRD", Bootstrap(), School());
    EXPECT_EQ(Get(Profile("KorvaneBRD")), Expected());
    // The school name stays on its one line.
    EXPECT_EQ(Get(Root() / "schools" / "41.ini"), Expected() + "school_name=SP 7  w Lesznie\n");
    // No .new sibling of the school profile may remain after a successful write.
    EXPECT_FALSE(fs::exists(Root() / "schools" / "41.ini.new"));

    // A text server id gives the same output. TMS writes its second file, Korvane_TMS.ini, with
    // identical content.
    SetSetupClient(Engine(), Root(), "KorvaneTMS", Bootstrap({{"server_id", "41"}}), School());
    EXPECT_EQ(Get(Profile("KorvaneTMS")), Expected());
    EXPECT_EQ(Get(Profile("KorvaneTMS", "Korvane_TMS.ini")), Expected());
}

// What is already there decides whether the profile is ours to write.
TEST_F(ClientProfile, OwnershipOfExistingProfiles) {
    const std::string loopback = "[srv]\nurl=http://127.0.0.1:8080\n";
    // TCR and Office keep another school's profile without error, while BRD and SAL stop. The ADM
    // loopback template is replaced only when srv_port is 8080, given as a number or as text, and
    // the file has no other keys. Server id 410 is not taken as 41.
    struct Case {
        const char* name;
        const char* app;
        std::string existing;
        Json extra;
        std::optional<std::string> refusal;  // the message, when it stops
        bool kept;                           // the existing profile is left as it was
    } cases[] = {
        {"another school's TCR is kept", "KorvaneTCR", kOtherSchool, Json::object(), std::nullopt, true},
        {"another school's Office is kept", "KorvaneOffice", kOtherSchool, Json::object(), std::nullopt, true},
        {"another school's BRD stops", "KorvaneBRD", kOtherSchool, Json::object(),
         "Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.", true},
        {"another school's SAL stops", "KorvaneSAL", kOtherSchool, Json::object(),
         "Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.", true},
        {"the loopback template is ours", "KorvaneADM", loopback, Json{{"srv_port", 8080}}, std::nullopt, false},
        {"the loopback template with the port as text", "KorvaneADM", loopback, Json{{"srv_port", "8080"}},
         std::nullopt, false},
        {"a loopback profile of another port is not", "KorvaneADM", loopback, Json{{"srv_port", 9090}},
         "Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.", true},
        {"a loopback profile with more keys is not", "KorvaneADM", loopback + "token=x\n", Json{{"srv_port", 8080}},
         "Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.", true},
        {"this server's old address is rewritten", "KorvaneBRD", "[srv]\nurl=https://10.0.0.4:8443\nserver_id=41\n",
         Json::object(), std::nullopt, false},
        {"a server id that only begins alike is another school", "KorvaneBRD", "[srv]\nserver_id=410\n",
         Json::object(), "Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.", true},
    };
    // Each case starts from an empty Root() that holds only the existing profile.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Root());
        Put(Profile(c.app), c.existing);
        try {
            SetSetupClient(Engine(), Root(), c.app, Bootstrap(c.extra), School());
            // Reaching this line means the call succeeded, which is right only when no refusal is
            // expected.
            EXPECT_FALSE(c.refusal) << "accepted";
            EXPECT_EQ(Get(Root() / "schools" / "41.ini"), Expected() + "school_name=SP 7  w Lesznie\n");
        } catch (const SetupError& error) {
            // When a case that should be accepted throws, refusal is nullopt and this comparison
            // fails.
            EXPECT_EQ(c.refusal, std::optional<std::string>(error.what()));
            // A refusal leaves no trace of the new school either.
            EXPECT_FALSE(fs::exists(Root() / "schools"));
        }
        // The profile is either untouched or rewritten to exactly Expected().
        EXPECT_EQ(Get(Profile(c.app)), c.kept ? c.existing : Expected());
    }
}

// TMS has two profile files: a refusal of the second leaves the first as it was.
TEST_F(ClientProfile, RefusalOfOneFileChangesNoOther) {
    const std::string loopback = "[srv]\nurl=http://127.0.0.1:8080\n";
    // The first file is an acceptable loopback template, but the second belongs to another school.
    // The second file's refusal must stop the call before the first file is rewritten.
    Put(Profile("KorvaneTMS"), loopback);
    Put(Profile("KorvaneTMS", "Korvane_TMS.ini"), kOtherSchool);
    try {
        SetSetupClient(Engine(), Root(), "KorvaneTMS", Bootstrap({{"srv_port", 8080}}), School());
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.");
    }
    EXPECT_EQ(Get(Profile("KorvaneTMS")), loopback);
}

TEST_F(ClientProfile, SchoolProfileOfAnotherSchoolIsKept) {
    // A school profile for id 41 already exists with other content. This gives a different
    // refusal, and the program profile is never created.
    Put(Root() / "schools" / "41.ini", kOtherSchool);
    try {
        SetSetupClient(Engine(), Root(), "KorvaneTCR", Bootstrap(), School());
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Zachowano profil o niezgodnej tozsamosci szkoly.");
    }
    EXPECT_EQ(Get(Root() / "schools" / "41.ini"), kOtherSchool);
    EXPECT_FALSE(fs::exists(Profile("KorvaneTCR")));
}

// A symlink sits at the profile path. The call must throw rather than follow the link, so the
// link's target keeps its content.
TEST_F(ClientProfile, LinkInPlaceOfAProfileIsNotWrittenThrough) {
    const fs::path target = Root() / "elsewhere.ini";
    Put(target, kOtherSchool);
    fs::create_directories(Profile("KorvaneBRD").parent_path());
    fs::create_symlink(target, Profile("KorvaneBRD"));
    EXPECT_THROW(SetSetupClient(Engine(), Root(), "KorvaneBRD", Bootstrap(), School()), SetupError);
    EXPECT_EQ(Get(target), kOtherSchool);
}

// The address comes from the central platform; whatever could add a key or
// a section to the file, or point the program elsewhere, never reaches it.
TEST_F(ClientProfile, AddressesThatCannotStandInAProfile) {
    // Only https with a host, an optional port and an optional single trailing slash is accepted.
    // Line breaks, brackets, paths, user info, queries, fragments, spaces and an empty string are
    // refused.
    struct Case {
        const char* endpoint;
        bool accepted;
    } cases[] = {
        {"https://10.0.0.5:8443", true},
        {"https://10.0.0.5:8443/", true},
        {"https://srv.szkola.example", true},
        {"https://10.0.0.5:8443\nserver_id=77", false},
        {"https://10.0.0.5:8443\r", false},
        {"https://10.0.0.5:8443\rserver_id=77", false},
        {"https://10.0.0.5:8443\n[installation]", false},
        {"https://[fe80::1]:8443", false},
        {"https://10.0.0.5]:8443", false},
        {"https://10.0.0.5:8443/[srv]", false},
        {"https://10.0.0.5:8443/app", false},
        {"http://10.0.0.5:8443", false},
        {"https://user@10.0.0.5:8443", false},
        {"https://10.0.0.5:8443?x=1", false},
        {"https://10.0.0.5:8443#top", false},
        {"https://10.0.0.5 :8443", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.endpoint)));
        fs::remove_all(Root());
        try {
            SetSetupClient(Engine(), Root(), "KorvaneBRD", Bootstrap({{"lan_endpoint", c.endpoint}}), School());
            EXPECT_TRUE(c.accepted);
            // An accepted endpoint is written exactly as given, including the trailing slash.
            EXPECT_EQ(Get(Profile("KorvaneBRD")), Expected(c.endpoint));
        } catch (const SetupError& error) {
            EXPECT_FALSE(c.accepted);
            EXPECT_STREQ(error.what(),
                         "Adres LAN szkolnego SRV nie nadaje sie do profilu programu. Nie zmieniono profilu.");
            // A refused address leaves not even the Root() directory behind.
            EXPECT_FALSE(fs::exists(Root()));
        }
    }
}

TEST_F(ClientProfile, RefusedRequests) {
    KorvaneSchoolIdentity otherCertificate = School();
    // 64 characters, the length of a hex SHA-256, but not the fingerprint of School()'s
    // certificate, so the certificate check fails.
    otherCertificate.fingerprint = std::string(64, 'a');
    struct Case {
        const char* name;
        const char* app;
        Json bootstrap;
        KorvaneSchoolIdentity identity;
        const char* message;
    } cases[] = {
        {"server program", "KorvaneSRV", Bootstrap(), School(), "Nieznany program stanowiska."},
        {"unknown program", "Korvane", Bootstrap(), School(), "Nieznany program stanowiska."},
        {"no server id", "KorvaneBRD", Json{{"lan_endpoint", kEndpoint}}, School(), "Brak tozsamosci szkoly dla profilu."},
        {"server id 0", "KorvaneBRD", Bootstrap({{"server_id", 0}}), School(), "Brak tozsamosci szkoly dla profilu."},
        {"negative server id", "KorvaneBRD", Bootstrap({{"server_id", -4}}), School(),
         "Brak tozsamosci szkoly dla profilu."},
        {"server id with a line break", "KorvaneBRD", Bootstrap({{"server_id", "41\nx=1"}}), School(),
         "Brak tozsamosci szkoly dla profilu."},
        {"certificate of another fingerprint", "KorvaneBRD", Bootstrap(), otherCertificate,
         "Certyfikat szkolnego SRV nie odpowiada jego odciskowi. Nie zmieniono profilu."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SetSetupClient(Engine(), Root(), c.app, c.bootstrap, c.identity);
            ADD_FAILURE() << "accepted";
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // None of these refusals creates any file or directory.
        EXPECT_FALSE(fs::exists(Root()));
    }
}

}  // namespace
}  // namespace korvane
