// The station installer's client against the reference school server over
// pinned HTTPS on loopback, and the pending write journal.
#include "common/Encoding.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "sal/uSalIdentity.h"
#include "sal/uSchoolWriteJournal.h"
#include "sal/uSetupSalClient.h"
#include "tests/sal/SalTestSupport.h"
#include "tests/support/Failure.h"

#include <gtest/gtest.h>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using test::SalSchool;

using test::Failure;

class SetupSalClientTest : public testing::Test {
protected:
    void SetUp() override {
        srv::SalServiceOptions options;
        options.rooms = test::TestRooms();
        school_ = std::make_unique<SalSchool>(options, test::TestPki());
        profile_ = root_.Path() / "stick" / "KorvaneSAL-install.ini";
        WriteProfile(school_->HttpsUrl() + "/");
    }
    void WriteProfile(const std::string& url, const std::string& schema = "117", const std::string& serverId = "1000") {
        test::WriteProfile(profile_, "[sal_install]\nschema=" + schema + "\nschool_name=Szkoła Podstawowa nr 7\n[srv]\nurl=" +
                                         url + "\nserver_id=" + serverId + "\ntls_public_key=" + school_->PinnedKey() +
                                         "\n");
    }
    TSetupSalClient Client() {
        TSetupSalOptions options;
        options.startProbe = [](std::int64_t) {};
        options.log = [this](const std::string& line) { log_.push_back(line); };
        return TSetupSalClient(profile_, options);
    }
    // The `request` members the server received at "/install", in order.
    void Capture() {
        school_->Sal().SetIntercept([this](const std::string& path, const Json& body) -> std::optional<srv::SalCannedReply> {
            if (path == "/install") sent_.push_back(body.value("request", Json()));
            if (failNext_ > 0 && path == "/install") {
                --failNext_;
                return srv::SalCannedReply{504, R"({"ok":false,"message":"Przekroczono czas odpowiedzi."})"};
            }
            return std::nullopt;
        });
    }
    fs::path Journal() const { return PendingSchoolFolder(); }

    test::TempRoot root_;
    std::unique_ptr<SalSchool> school_;
    fs::path profile_;
    std::vector<Json> sent_;
    std::vector<std::string> log_;
    int failNext_ = 0;
};

TEST_F(SetupSalClientTest, ProfileRules) {
    const std::string url = school_->HttpsUrl();
    struct Case {
        std::string url, schema, serverId, error;
    };
    const Case cases[] = {
        {url + "/", "117", "1000", "ok"},
        {url, "117", "1000", "ok"},
        {url + "//", "117", "1000", "ok"},
        {url, "116", "1000", std::string(kSalProfileInvalid)},
        {url, "", "1000", std::string(kSalProfileInvalid)},
        {url, "117x", "1000", std::string(kSalProfileInvalid)},
        {url + "/school", "117", "1000", std::string(kSalDirectHttpsRequired)},
        {url + "/?a=1", "117", "1000", std::string(kSalDirectHttpsRequired)},
        {url + "/#x", "117", "1000", std::string(kSalDirectHttpsRequired)},
        {"https://user:pass@127.0.0.1:1", "117", "1000", std::string(kSalDirectHttpsRequired)},
        {"http://127.0.0.1:1", "117", "1000", std::string(kSalDirectHttpsRequired)},
        {url, "117", "0", std::string(kSalDirectHttpsRequired)},
        {url, "117", "-4", std::string(kSalDirectHttpsRequired)},
        {url, "117", "", std::string(kSalDirectHttpsRequired)},
    };
    for (const Case& c : cases) {
        WriteProfile(c.url, c.schema, c.serverId);
        EXPECT_EQ(Failure([&] { Client(); }), c.error) << c.url << " " << c.schema << " " << c.serverId;
    }
}

TEST_F(SetupSalClientTest, WithoutIdentityOnlyTheRoomsLoad) {
    auto client = Client();
    const Json rooms = client.Rooms();
    EXPECT_EQ(rooms["open"], true);
    ASSERT_EQ(rooms["rooms"].size(), 3u);
    EXPECT_EQ(rooms["rooms"][1]["nazwa"], "Pracownia");
    EXPECT_FALSE(rooms.contains("current"));
    EXPECT_EQ(Failure([&] { client.Assign(1, 0); }), std::string(kIdentityMissing));
    EXPECT_EQ(Failure([&] { client.Camera(); }), std::string(kIdentityMissing));
}

TEST_F(SetupSalClientTest, SignedRoomsAssignAndCamera) {
    const TSalIdentity station(StationFolder(), true, true);
    Capture();
    auto client = Client();
    client.Rooms();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0]["action"], "rooms");
    EXPECT_EQ(sent_[0]["request_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(sent_[0]["device_id"], station.Id());

    const Json assigned = client.Assign(2, 0);
    EXPECT_EQ(assigned["room_id"], 2);
    EXPECT_EQ(assigned["room_name"], "Pracownia");
    EXPECT_EQ(school_->Sal().RoomOf(station.Id()), 2);
    std::vector<std::string> names;
    for (const auto& [name, value] : sent_.back().items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"action", "room_id", "previous_room_id", "server_id", "device_id",
                                               "public_key", "request_id"}));
    EXPECT_TRUE(IsGuidText(sent_.back()["request_id"].get<std::string>()));
    EXPECT_TRUE(fs::is_empty(Journal()));
    EXPECT_EQ(client.Rooms()["current"]["room_id"], 2);

    const Json frame = client.Camera();
    const std::string image = frame["image"];
    ASSERT_TRUE(image.starts_with("data:image/jpeg;base64,"));
    const Bytes jpeg = Base64Decode(image.substr(23)).value();
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);

    client.Assign(3, 2);
    EXPECT_EQ(Failure([&] { client.Camera(); }), std::string(kSalNoCamera));
    // Assigning from a room the computer is not in is refused with the server's words.
    EXPECT_EQ(Failure([&] { client.Assign(1, 2); }), "Komputer jest już przypisany do innej sali. Odśwież listę sal.");
}

TEST_F(SetupSalClientTest, RetriedAssignmentKeepsItsRequestId) {
    const TSalIdentity station(StationFolder(), true, true);
    Capture();
    auto client = Client();
    failNext_ = 2;
    EXPECT_EQ(Failure([&] { client.Assign(1, 0); }), "Przekroczono czas odpowiedzi.");
    EXPECT_EQ(Failure([&] { client.Assign(1, 0); }), "Przekroczono czas odpowiedzi.");
    client.Assign(1, 0);
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[0]["request_id"], sent_[1]["request_id"]);
    EXPECT_EQ(sent_[1]["request_id"], sent_[2]["request_id"]);

    // Done: the same assignment again is a new write; another one too.
    school_->Sal().AssignRoom(station.Id(), 0);
    client.Assign(1, 0);
    EXPECT_NE(sent_[3]["request_id"], sent_[2]["request_id"]);
    client.Assign(2, 1);
    EXPECT_NE(sent_[4]["request_id"], sent_[3]["request_id"]);
}

TEST_F(SetupSalClientTest, HostileAnswers) {
    const TSalIdentity station(StationFolder(), true, true);
    auto client = Client();
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {200, R"({"ok":true,"server_id":1001,"open":true,"rooms":[]})", std::string(kSalOtherSchool)},
        {200, R"({"ok":true,"open":true})", std::string(kSalOtherSchool)},
        {200, "<html></html>", std::string(kSalServerAnswerInvalid)},
        {200, "[]", std::string(kSalServerAnswerInvalid)},
        {500, R"({"ok":false})", std::string(kSalOperationFailed)},
        {403, R"({"ok":false,"message":"Okno instalowania SAL jest zamknięte."})", "Okno instalowania SAL jest zamknięte."},
        {200, "\"" + std::string(kSalServerAnswerLimit, 'x') + "\"", std::string(kSalServerAnswerTooLarge)},
    };
    for (const Case& c : cases) {
        school_->Sal().SetIntercept([&](const std::string&, const Json&) -> std::optional<srv::SalCannedReply> {
            return srv::SalCannedReply{c.status, c.body};
        });
        EXPECT_EQ(Failure([&] { client.Rooms(); }), c.error) << c.body.substr(0, 60);
    }
}

// A kept id (either case, with surrounding blanks) is sent again; a damaged
// one stops the write and stays for inspection, so the server can still
// recognise a repeated write; the same write elsewhere is refused.
TEST_F(SetupSalClientTest, JournalKeepsItsIdStopsAtADamagedOneAndRefusesAConcurrentWrite) {
    const fs::path folder = root_.Path() / "journal";
    TJournalOptions options;
    options.folder = folder;
    options.log = [this](const std::string& line) { log_.push_back(line); };
    const Json request{{"action", "assign"}, {"room_id", 1}};
    const std::string key = Sha256Hex("scope/" + WriteJson(request));
    const fs::path idFile = folder / (key + ".id");

    struct Case {
        std::string saved;  // the id file's content
        std::string sent;   // empty: refused as damaged
    };
    const Case cases[] = {
        {" " + std::string(32, 'b') + "\r\n", std::string(32, 'b')},
        {std::string(16, 'A') + std::string(16, 'f'), std::string(16, 'A') + std::string(16, 'f')},
        {"", ""},
        {"xyz", ""},
        {std::string(32, 'G'), ""},
        {std::string(31, 'a'), ""},
        {std::string(33, 'a'), ""},
        {std::string(kMaxJournalIdFile + 1, 'a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.substr(0, 40));
        fs::create_directories(folder);
        platform::WriteFileAtomic(idFile, c.saved);
        std::string used;
        const auto write = [&] {
            RunJournaledWrite("scope", request, [&](Json r) {
                used = r["request_id"];
                return Json::object();
            }, options);
        };
        if (c.sent.empty()) {
            EXPECT_EQ(Failure(write), std::string(kJournalDamaged));
            EXPECT_TRUE(used.empty()) << "sent with a new id";
            EXPECT_EQ(platform::ReadFileLimited(idFile, 1 << 20).value_or("(none)"), c.saved);
        } else {
            write();
            EXPECT_EQ(used, c.sent);
            EXPECT_FALSE(fs::exists(idFile));
        }
    }

    // Without a saved id a new one is kept until the write succeeds.
    fs::remove(idFile);
    std::string kept;
    EXPECT_THROW(RunJournaledWrite("scope", request, [&](Json r) -> Json {
        kept = r["request_id"];
        throw SetupError("przerwane polaczenie");
    }, options), SetupError);
    EXPECT_EQ(kept.size(), 32u);
    EXPECT_EQ(platform::ReadFileLimited(idFile, 1 << 20).value_or("(none)"), kept);
    fs::remove(idFile);

    auto held = platform::NamedMutex::TryTake("Local\\KorvanePendingSchool-" + key);
    ASSERT_TRUE(held);
    EXPECT_EQ(Failure([&] { RunJournaledWrite("scope", request, [](Json) { return Json::object(); }, options); }),
              std::string(kJournalBusy));
}

}  // namespace
}  // namespace korvane::sal
