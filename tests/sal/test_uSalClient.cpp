// The device client against the reference school server on loopback.
#include "backend/uSetupProtect.h"
#include "common/Encoding.h"
#include "common/Utf.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "sal/uSalClient.h"
#include "sal/uSalStationName.h"
#include "tests/sal/SalTestSupport.h"
#include "tests/support/Failure.h"

#include <gtest/gtest.h>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SalSchool;

using test::Failure;

// Turns the outcome of action into a number: the Status of a thrown ESalResponse, -1 for any other
// exception, 0 when it returns normally.
long FailureStatus(const std::function<void()>& action) {
    try {
        action();
    } catch (const ESalResponse& error) {
        return error.Status;
    } catch (...) {
        return -1;
    }
    return 0;
}

// Each test gets a fresh temporary root, a running reference school and a profile pointing at it;
// the client folder under that root outlives any one client, which is what lets outbox files
// survive a restart within a test.
class SalClientTest : public testing::Test {
protected:
    // assignOnAnnounce gives the station a room as soon as it announces, so commands succeed
    // without a manual assignment. The url ends in a slash, yet IconIdentity is "SAL:1000:AB:"
    // plus HttpUrl() without one.
    void SetUp() override {
        srv::SalServiceOptions options;
        options.rooms = test::TestRooms();
        options.assignOnAnnounce = true;
        school_ = std::make_unique<SalSchool>(options);
        profile_ = test::WriteProfile(root_.Path() / "KorvaneSAL" / "KorvaneSAL.ini",
                                      "[srv]\nurl=" + school_->HttpUrl() + "/\nserver_id=1000\ntls_fingerprint=AB\n");
    }

    // The fake clock means announce and token timing move only when a test advances it; log lines
    // land in log_, the computer name is fixed and the probe does nothing. Both flags are false
    // here, true in MachineClientNeedsProvisionedIdentity.
    std::unique_ptr<TSalClient> Client() {
        TSalClientOptions options;
        options.clock = &clock_;
        options.log = [this](const std::string& line) { log_.push_back(line); };
        options.computerName = [] { return std::string("PRACOWNIA-07"); };
        options.startProbe = [](std::int64_t) {};
        return std::make_unique<TSalClient>(profile_, Folder(), false, false, options);
    }
    fs::path Folder() const { return root_.Path() / "client"; }
    // A missing subfolder sets error and yields an empty list rather than throwing.
    std::vector<std::string> Files(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code error;
        for (auto it = fs::directory_iterator(Folder() / folder, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Answers one path with a canned reply `times` times.
    void Refuse(const std::string& path, int status, std::string body, int times = 1000) {
        // The counter sits in a shared_ptr because the lambda captures by value and may be copied;
        // every copy spends the same budget, after which the path reaches the real service. Each
        // call replaces the previous intercept.
        auto left = std::make_shared<int>(times);
        school_->Sal().SetIntercept([=](const std::string& p, const Json&) -> std::optional<srv::SalCannedReply> {
            if (p != path || *left <= 0) return std::nullopt;
            --*left;
            return srv::SalCannedReply{status, body, body.starts_with("<") ? "text/html" : "application/json"};
        });
    }

    test::TempRoot root_;
    platform::ManualClock clock_;
    std::unique_ptr<SalSchool> school_;
    fs::path profile_;
    std::vector<std::string> log_;
};

// The command given here has no request_id, so the client adds one itself, a GUID in lower case.
TEST_F(SalClientTest, DurableCommandIsSentAndItsOutboxFileDeleted) {
    auto client = Client();
    const Json answer = client->Command(Json{{"action", "receipt"}, {"message_id", 7}});
    EXPECT_EQ(answer["accepted"], true);
    EXPECT_EQ(client->Pending(), 0u);
    ASSERT_EQ(school_->Sal().AcceptedCommands().size(), 1u);
    const Json sent = school_->Sal().AcceptedCommands()[0];
    EXPECT_TRUE(IsGuidText(sent["request_id"].get<std::string>()));
    EXPECT_EQ(sent["request_id"], AsciiLower(sent["request_id"].get<std::string>()));

    // The announce the server verified: members in order, the computer's name.
    const Json announce = school_->Sal().InstallRequests().at(0);
    std::vector<std::string> names;
    // items() walks the members in their stored order, so this checks the order in which the
    // announce was sent, not a sorted view.
    for (const auto& [name, value] : announce.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"device_id", "public_key", "action", "request_id", "name", "name_sync",
                                               "name_base", "name_confirmed", "server_id"}));
    EXPECT_EQ(announce["name"], "PRACOWNIA-07");
    // A fresh client folder has no confirmed-name file yet, so the announce reports the computer
    // name as unconfirmed.
    EXPECT_EQ(announce["name_confirmed"], false);
    EXPECT_EQ(client->Registration()["device_id"], client->DeviceId());
    EXPECT_EQ(client->IconIdentity(), "SAL:1000:AB:" + school_->HttpUrl());
}

// Stopping the server makes the receipt fail but stay queued, while the malformed request_id "12"
// is refused before it reaches the outbox, so the count stays at one.
TEST_F(SalClientTest, OutboxSurvivesServerDownAndFlushesBeforePoll) {
    {
        auto client = Client();
        client->Command(Json{{"action", "poll"}, {"cursor", 0}});
        school_->Stop();
        EXPECT_NE(Failure([&] { client->Command(Json{{"action", "receipt"}, {"id", 1}}); }), "ok");
        EXPECT_EQ(client->Pending(), 1u);
        EXPECT_EQ(Failure([&] { client->Command(Json{{"action", "receipt"}, {"request_id", "12"}}); }),
                  std::string(kSalBadRequestId));
        EXPECT_EQ(client->Pending(), 1u);
        // The entry is protected: no plain command text on disk.
        const auto files = Files("outbox");
        ASSERT_EQ(files.size(), 1u);
        // value() throws if the read fails, failing the test.
        const std::string text = platform::ReadFileLimited(Folder() / "outbox" / files[0], 1 << 20).value();
        EXPECT_TRUE(text.starts_with("dpapi:"));
        EXPECT_EQ(text.find("receipt"), std::string::npos);
    }
    // A new client (the station restarted) flushes it once the server is back.
    school_->Start();
    auto client = Client();
    // Poll flushes the stored receipt first; the only accepted command is that receipt with id 1.
    client->Poll(0);
    EXPECT_EQ(client->Pending(), 0u);
    ASSERT_EQ(school_->Sal().AcceptedCommands().size(), 1u);
    EXPECT_EQ(school_->Sal().AcceptedCommands()[0]["id"], 1);
}

// Each round queues two receipts by answering /command with 503 twice, then lets one flush attempt
// meet c.status. For 422 and 404 the first entry is renamed .rejected and the second is sent; for
// 429, 503 and 500 FlushPending throws that status, both entries stay, and a second flush sends
// both.
TEST_F(SalClientTest, FlushRejectsPermanentRefusalsAndStopsOnTransientOnes) {
    auto client = Client();
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    struct Case {
        int status;
        bool rejected;  // renamed ".rejected" and the flush goes on
    };
    const Case cases[] = {{422, true}, {404, true}, {429, false}, {503, false}, {500, false}};
    for (const Case& c : cases) {
        school_->Sal().SetIntercept(nullptr);
        Refuse("/command", 503, R"({"ok":false})", 2);
        EXPECT_NE(Failure([&] { client->Command(Json{{"action", "receipt"}, {"n", 1}}); }), "ok");
        EXPECT_NE(Failure([&] { client->Command(Json{{"action", "receipt"}, {"n", 2}}); }), "ok");
        ASSERT_EQ(client->Pending(), 2u);

        Refuse("/command", c.status, R"({"ok":false,"message":"nie"})", 1);
        if (c.rejected) {
            client->FlushPending();
            EXPECT_EQ(client->Pending(), 0u) << c.status;
            EXPECT_EQ(school_->Sal().AcceptedCommands().size(), 1u) << c.status;
        } else {
            EXPECT_EQ(FailureStatus([&] { client->FlushPending(); }), c.status);
            EXPECT_EQ(client->Pending(), 2u) << c.status;
            client->FlushPending();
            EXPECT_EQ(client->Pending(), 0u) << c.status;
            EXPECT_EQ(school_->Sal().AcceptedCommands().size(), 2u) << c.status;
        }
        school_->Sal().SetIntercept(nullptr);
        // A new school per round resets its accepted list while the outbox folder is kept, so the
        // 422 and 404 rounds leave the two .rejected files counted below.
        school_ = std::make_unique<SalSchool>(srv::SalServiceOptions{test::kSalServerId, test::TestRooms(), 300, true});
        profile_ = test::WriteProfile(profile_, "[srv]\nurl=" + school_->HttpUrl() + "\nserver_id=1000\n");
        client = Client();
    }
    std::size_t rejected = 0;
    for (const std::string& name : Files("outbox")) rejected += name.ends_with(".dpapi.rejected");
    EXPECT_EQ(rejected, 2u);
}

// Pending counts every outbox file, readable or not, hence six. Only the well-formed receipt is
// sent; the three unreadable entries move to outbox-damaged with one log line each, and two
// entries go to outbox-personal-archive.
TEST_F(SalClientTest, EntriesThatCanNeverBeSentAreMovedAside) {
    auto client = Client();
    const fs::path outbox = Folder() / "outbox";
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Damaged blob, garbage, malformed record, a blob for another scope
    // (another station's machine store), another person's record.
    platform::WriteFileAtomic(outbox / "a-damaged.dpapi", "dpapi:AAAAAAAA");
    platform::WriteFileAtomic(outbox / "b-garbage.dpapi", "\x01\x02 not protected");
    platform::WriteFileAtomic(outbox / "c-malformed.dpapi", ProtectText(R"({"person_id":0,"command":"receipt"})"));
    platform::WriteFileAtomic(outbox / "d-other-person.dpapi",
                              ProtectText(R"({"person_id":5,"command":{"action":"receipt","request_id":")" + id + "\"}}"));
    platform::WriteFileAtomic(outbox / "e-good.dpapi",
                              ProtectText(R"({"person_id":0,"command":{"action":"receipt","request_id":")" + id + "\"}}"));
    platform::WriteFileAtomic(outbox / "f-poll.dpapi", ProtectText(R"({"person_id":0,"command":{"action":"poll"}})"));
    EXPECT_EQ(client->Pending(), 6u);

    client->Poll(0);
    EXPECT_EQ(client->Pending(), 0u);
    ASSERT_EQ(school_->Sal().AcceptedCommands().size(), 1u);
    EXPECT_EQ(school_->Sal().AcceptedCommands()[0]["request_id"], id);
    EXPECT_EQ(Files("outbox-damaged").size(), 3u);
    EXPECT_EQ(Files("outbox-personal-archive").size(), 2u);
    EXPECT_EQ(log_.size(), 3u);
    for (const std::string& line : log_) EXPECT_NE(line.find("outbox-damaged"), std::string::npos) << line;
}

// The first command costs one authentication; later ones reuse the token until a 401 arrives.
TEST_F(SalClientTest, UnauthorizedAnswersEndTheSession) {
    auto client = Client();
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(school_->Sal().Authentications(), 1);

    // One 401: a new challenge and one retry.
    Refuse("/command", 401, R"({"ok":false,"message":"Sesja SAL wygasła."})", 1);
    client->Command(Json{{"action", "poll"}, {"cursor", 1}});
    EXPECT_EQ(school_->Sal().Authentications(), 2);

    // Two: the second one is the answer.
    Refuse("/command", 401, R"({"ok":false,"message":"Sesja SAL wygasła."})", 2);
    // The retry also gets 401 and that status is surfaced: a command gets at most one
    // re-authentication.
    EXPECT_EQ(FailureStatus([&] { client->Command(Json{{"action", "poll"}, {"cursor", 2}}); }), 401);
    EXPECT_EQ(school_->Sal().Authentications(), 3);

    // A 401 in HTML still drops the token and the announce: one new session
    // and one retry; twice, and the answer is refused.
    client->Command(Json{{"action", "poll"}, {"cursor", 3}});
    const int announces = school_->Sal().Announces();
    const int authentications = school_->Sal().Authentications();
    Refuse("/library", 401, "<html><body>401 Unauthorized</body></html>", 1);
    EXPECT_EQ(client->LibraryCommand(Json{{"action", "list"}})["ok"], true);
    EXPECT_EQ(school_->Sal().Announces(), announces + 1);
    EXPECT_EQ(school_->Sal().Authentications(), authentications + 1);
    Refuse("/library", 401, "<html><body>401 Unauthorized</body></html>", 2);
    // The retry's HTML body is not JSON, so the failure is kSalAnswerInvalid rather than a 401
    // status.
    EXPECT_EQ(Failure([&] { client->LibraryCommand(Json{{"action", "list"}}); }), std::string(kSalAnswerInvalid));
    school_->Sal().SetIntercept(nullptr);

    // A token the server dropped while the client still trusts it.
    const int before = school_->Sal().Authentications();
    school_->Sal().ExpireTokens();
    // The server rejects the stale token and the client recovers with exactly one new
    // authentication.
    client->Poll(4);
    EXPECT_EQ(school_->Sal().Authentications(), before + 1);
}

// Two back-to-back commands share one announce and one token; 5 s of fake time brings a fresh
// announce but not a new token.
TEST_F(SalClientTest, TokenAndAnnounceAreRenewedOnTime) {
    auto client = Client();
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(school_->Sal().Announces(), 1);
    EXPECT_EQ(school_->Sal().Authentications(), 1);

    clock_.Advance(5s);
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(school_->Sal().Announces(), 2);
    EXPECT_EQ(school_->Sal().Authentications(), 1);

    // A renamed station announces at once; the token lives four minutes.
    platform::WriteFileAtomic(Folder() / "station-name.txt", "Sala 5");
    // No clock advance: the changed station-name.txt alone brings the announce.
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(school_->Sal().Announces(), 3);
    clock_.Advance(240s);
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(school_->Sal().Authentications(), 2);
}

TEST_F(SalClientTest, ConfirmedNameIsStoredUnlessChangedMeanwhile) {
    auto client = Client();
    school_->Sal().SetStationName(client->DeviceId(), "Sala 12 – stanowisko 3");
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(ReadStationName(Folder()), "Sala 12 – stanowisko 3");
    EXPECT_EQ(ReadConfirmedStationName(Folder()), "Sala 12 – stanowisko 3");

    // A name the station cannot show is not stored.
    school_->Sal().SetStationName(client->DeviceId(), "Sala\r\n13");
    // The 5 s advance forces a new announce so the client sees the changed name; the CR LF name is
    // refused and the stored one stays.
    clock_.Advance(5s);
    client->Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(ReadStationName(Folder()), "Sala 12 – stanowisko 3");
}

TEST_F(SalClientTest, StationWithoutRoomWaits) {
    // With the last option false the school gives no room on announce; PollStation still answers
    // with the state, device id and computer name.
    school_ = std::make_unique<SalSchool>(srv::SalServiceOptions{test::kSalServerId, test::TestRooms(), 300, false});
    profile_ = test::WriteProfile(profile_, "[srv]\nurl=" + school_->HttpUrl() + "\nserver_id=1000\n");
    auto client = Client();
    EXPECT_EQ(Failure([&] { client->Command(Json{{"action", "poll"}, {"cursor", 0}}); }), std::string(kSalAwaitingRoom));
    const Json state = client->PollStation(0, "");
    EXPECT_EQ(state["station_state"], "WAITING_ROOM");
    EXPECT_EQ(state["device_id"], client->DeviceId());
    EXPECT_EQ(state["station_name"], "PRACOWNIA-07");
    // The receipt waits in the outbox until the room is given.
    EXPECT_NE(Failure([&] { client->Command(Json{{"action", "receipt"}}); }), "ok");
    EXPECT_EQ(client->Pending(), 1u);
    // After assignment, 5 s of fake time makes the client announce again and learn its room, so
    // Poll can flush the queued receipt.
    school_->Sal().AssignRoom(client->DeviceId(), 2);
    clock_.Advance(5s);
    client->Poll(0);
    EXPECT_EQ(client->Pending(), 0u);
}

// Each case answers one path and advances 300 s, past both the 5 s announce interval and the 240 s
// token lifetime, so every command runs install, challenge and authenticate again. Wrong or absent
// server_id gives kSalOtherServer, absent or string room_id kSalNoRoomState, non-object or HTML
// bodies kSalAnswerInvalid, and kSalAnswerLimit characters plus quotes kSalAnswerTooLarge.
TEST_F(SalClientTest, HostileAnswers) {
    auto client = Client();
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"/install", 200, R"({"ok":true,"server_id":1001,"room_id":1})", std::string(kSalOtherServer)},
        {"/install", 200, R"({"ok":true,"room_id":1})", std::string(kSalOtherServer)},
        {"/install", 200, R"({"ok":true,"server_id":1000})", std::string(kSalNoRoomState)},
        {"/install", 200, R"({"ok":true,"server_id":1000,"room_id":"1"})", std::string(kSalNoRoomState)},
        {"/install", 200, "[1]", std::string(kSalAnswerInvalid)},
        {"/install", 500, "<html>boom</html>", std::string(kSalAnswerInvalid)},
        {"/install", 403, R"({"ok":false})", std::string(kSalNotConfirmed)},
        {"/device/challenge", 200, R"({"ok":true,"nonce":"x"})", std::string(kSalAnswerInvalid)},
        {"/device/challenge", 200, R"({"ok":true,"nonce":"x","challenge":"KORVANE-SAL-AUTH-V1\nother\n"})",
         std::string(kChallengeInvalid)},
        {"/device/authenticate", 200, R"({"ok":true})", std::string(kSalAnswerInvalid)},
        {"/command", 200, "\"" + std::string(kSalAnswerLimit, 'x') + "\"", std::string(kSalAnswerTooLarge)},
    };
    for (const Case& c : cases) {
        Refuse(c.path, c.status, c.body);
        clock_.Advance(300s);
        EXPECT_EQ(Failure([&] { client->Command(Json{{"action", "poll"}, {"cursor", 0}}); }), c.error) << c.body.substr(0, 80);
    }
    school_->Sal().SetIntercept(nullptr);
    clock_.Advance(300s);
    EXPECT_EQ(Failure([&] { client->Command(Json{{"action", "poll"}, {"cursor", 0}}); }), "ok");

    // Servers that do not take the announce still give a token.
    for (const auto& [status, message] : {std::pair{404, "brak"}, std::pair{403, "Ten tryb OBSŁUGUJE wyłącznie ADM."}}) {
        Refuse("/install", status, WriteJson(Json{{"ok", false}, {"message", message}}));
        clock_.Advance(300s);
        EXPECT_EQ(Failure([&] { client->Command(Json{{"action", "poll"}, {"cursor", 0}}); }), "ok") << status;
    }
}

// Any profile without an https url, including none at all, fails in the constructor; an https url
// without tls_fingerprint fails with a separate message.
TEST_F(SalClientTest, ProfileMustNameTheSchoolOverHttps) {
    const std::pair<std::string, std::string> cases[] = {
        {"[srv]\nurl=http://localhost:1\nserver_id=1000\n", std::string(kSalHttpsRequired)},
        {"[srv]\nurl=http://10.0.0.1:1\nserver_id=1000\n", std::string(kSalHttpsRequired)},
        {"[srv]\nurl=ftp://127.0.0.1:1\nserver_id=1000\n", std::string(kSalHttpsRequired)},
        {"[srv]\nserver_id=1000\n", std::string(kSalHttpsRequired)},
        {"[srv]\nurl=https://127.0.0.1:1\nserver_id=1000\n", "Brak zweryfikowanej tożsamości SRV. Uruchom KorvaneSETUP."},
    };
    for (const auto& [text, error] : cases) {
        test::WriteProfile(profile_, text);
        EXPECT_EQ(Failure([&] { Client(); }), error) << text;
    }
    // Without server_id the client still constructs; the missing id is reported only when a
    // command needs it.
    test::WriteProfile(profile_, "[srv]\nurl=" + school_->HttpUrl() + "\n");
    auto client = Client();
    EXPECT_EQ(Failure([&] { client->Command(Json{{"action", "poll"}}); }), std::string(kSalNoServerId));
}

// No log or computerName is set. Without an identity provisioned in StationFolder() the machine
// client refuses to construct; once provisioned, it uses that id and the school records room 1 for
// it.
TEST_F(SalClientTest, MachineClientNeedsProvisionedIdentity) {
    TSalClientOptions options;
    options.clock = &clock_;
    options.startProbe = [](std::int64_t) {};
    EXPECT_EQ(Failure([&] { TSalClient(profile_, Folder(), true, true, options); }), std::string(kIdentityMissing));
    TSalIdentity provisioned(StationFolder(), true, true);
    TSalClient client(profile_, Folder(), true, true, options);
    EXPECT_EQ(client.DeviceId(), provisioned.Id());
    client.Command(Json{{"action", "poll"}, {"cursor", 0}});
    EXPECT_EQ(school_->Sal().RoomOf(provisioned.Id()), 1);
}

}  // namespace
}  // namespace korvane::sal
