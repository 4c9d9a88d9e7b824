// The station setup window's state without a display, its jobs against the
// reference school server, and the bounded JPEG decoder.
#include "common/Encoding.h"
#include "sal/uSalIdentity.h"
#include "sal/uSetupSalModel.h"
#include "tests/sal/SalTestSupport.h"

#include <gtest/gtest.h>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using test::SalSchool;

const char* kRoomsAnswer = R"({"ok":true,"server_id":1000,"open":true,"total":3,"until_local":"2026-12-31 15:00",
    "rooms":[{"idsala":1,"nazwa":"Sala 12","location":"Parter"},{"idsala":2,"nazwa":"Pracownia","location":"Piętro 1"}]})";

TSalSetupJobResult Done(const std::string& operation, const std::string& response, const std::string& error = {}) {
    return {operation, response, error};
}

std::string JpegUrl(int width, int height) {
    return "data:image/jpeg;base64," + Base64Encode(srv::SalService::MakeJpeg(width, height));
}

TEST(SetupSalWindowState, StartLoadsRoomsAndLocksControlsWhileAJobRuns) {
    TSetupSalWindowState window;
    auto job = window.FormShow("Szkoła Podstawowa nr 7");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->operation, "rooms");
    EXPECT_EQ(window.School, "Szkoła Podstawowa nr 7");
    EXPECT_EQ(window.Status, "Odczytywanie sal ze szkolnego serwera…");
    EXPECT_TRUE(window.PollOn);
    EXPECT_FALSE(window.RoomsEnabled || window.RefreshEnabled || window.CloseEnabled || window.InstallEnabled);
    EXPECT_FALSE(window.CanClose());
    EXPECT_FALSE(window.Click(TSalButton::Refresh));
    EXPECT_FALSE(window.CameraTick());

    EXPECT_FALSE(window.JobFinished(Done("rooms", kRoomsAnswer)));
    EXPECT_TRUE(window.CanClose());
    EXPECT_FALSE(window.PollOn);
    ASSERT_EQ(window.Rooms.size(), 2u);
    EXPECT_EQ(window.Rooms[1].text, "Pracownia — Piętro 1");
    EXPECT_EQ(window.Rooms[1].roomId, 2);
    EXPECT_EQ(window.Summary, "Pozostałe sale: 2 / 3");
    EXPECT_EQ(window.Status, "Okno instalacji do 2026-12-31 15:00. Wybierz salę.");
    EXPECT_TRUE(window.InstallEnabled);
    EXPECT_FALSE(window.ChangeEnabled);  // no current room
    EXPECT_FALSE(window.CameraTimerOn);

    EXPECT_FALSE(window.Click(TSalButton::Install));
    EXPECT_EQ(window.Status, "Wybierz salę z listy.");
}

TEST(SetupSalWindowState, InstallThenAssignedRoomAndCamera) {
    TSetupSalWindowState window;
    window.FormShow("");
    window.JobFinished(Done("rooms", kRoomsAnswer));
    window.Selected = 1;
    auto install = window.Click(TSalButton::Install);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->operation, "install");
    EXPECT_EQ(install->room, 2);
    EXPECT_EQ(install->previous, 0);
    EXPECT_EQ(window.Status, "Instalowanie SAL i przypisywanie sali…");

    auto rooms = window.JobFinished(Done("install", R"({"ok":true,"server_id":1000,"room_id":2,"room_name":"Pracownia","location":"Piętro 1"})"));
    ASSERT_TRUE(rooms);
    EXPECT_EQ(rooms->operation, "rooms");
    EXPECT_EQ(window.Current, "Ten komputer: Pracownia — Piętro 1");
    EXPECT_EQ(window.CameraStatus, "Sprawdzanie kamery…");
    EXPECT_TRUE(window.CameraTimerOn);
    EXPECT_FALSE(window.CameraTick());  // the rooms job runs: nothing starts

    Json answer = Json::parse(kRoomsAnswer);
    answer["current"] = Json{{"room_id", 2}, {"room_name", "Pracownia"}, {"location", "Piętro 1"}};
    window.JobFinished(Done("rooms", WriteJson(answer)));
    ASSERT_EQ(window.Rooms.size(), 3u);
    EXPECT_EQ(window.Rooms[0].text, "Obecna: Pracownia");
    EXPECT_EQ(window.Selected, 0);
    EXPECT_EQ(window.Summary, "Pozostałe sale: 2 / 3");
    EXPECT_TRUE(window.ChangeEnabled);
    EXPECT_TRUE(window.CameraTimerOn);

    auto camera = window.CameraTick();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->operation, "camera");
    const std::string statusBefore = window.Status;
    window.JobFinished(Done("camera", WriteJson(Json{{"image", JpegUrl(64, 48)}})));
    ASSERT_TRUE(window.Preview);
    EXPECT_EQ(window.Preview->width, 64u);
    EXPECT_EQ(window.CameraStatus, "Obraz kamery przypisanej do tego stanowiska.");
    EXPECT_EQ(window.Status, statusBefore);

    // A change of room states the room the computer is in.
    window.Selected = 2;
    auto change = window.Click(TSalButton::Change);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->operation, "assign");
    EXPECT_EQ(change->room, 2);
    EXPECT_EQ(change->previous, 2);
    EXPECT_FALSE(window.Preview);
    EXPECT_FALSE(window.CameraTimerOn);
}

TEST(SetupSalWindowState, FailuresShowTheirMessageWhereTheyBelong) {
    TSetupSalWindowState window;
    window.FormShow("");
    Json answer = Json::parse(kRoomsAnswer);
    answer["current"] = Json{{"room_id", 1}, {"room_name", "Sala 12"}, {"location", "Parter"}};
    window.JobFinished(Done("rooms", WriteJson(answer)));
    const std::string current = window.Current;

    const std::string corrupt = [] {
        std::string jpeg = srv::SalService::MakeJpeg(64, 48);
        for (std::size_t i = 20; i < jpeg.size(); i += 2) jpeg[i] = static_cast<char>(0xA5);
        return "data:image/jpeg;base64," + Base64Encode(jpeg);
    }();
    struct Case {
        std::string response, error, cameraStatus;
    };
    const Case cameraCases[] = {
        {"", "Do tej sali nie przypisano aktywnej kamery.", "Do tej sali nie przypisano aktywnej kamery."},
        {"[1]", "", "Nieprawidłowa odpowiedź serwera."},
        {R"({"image":"data:image/png;base64,iVBORw0KGgo="})", "", "Brak obrazu JPEG."},
        {R"({"image":"data:image/jpeg;base64,!!!"})", "", "Brak obrazu JPEG."},
        {R"({})", "", "Brak obrazu JPEG."},
        {WriteJson(Json{{"image", JpegUrl(5000, 16)}}), "", "Brak obrazu JPEG."},
        {WriteJson(Json{{"image", corrupt}}), "", "Brak obrazu JPEG."},
    };
    for (const Case& c : cameraCases) {
        window.Preview = TRgbImage{1, 1, {0, 0, 0}};
        ASSERT_TRUE(window.CameraTick());
        window.JobFinished(Done("camera", c.response, c.error));
        EXPECT_FALSE(window.Preview) << c.response.substr(0, 60);
        EXPECT_EQ(window.CameraStatus, c.cameraStatus) << c.response.substr(0, 60);
        EXPECT_TRUE(window.CameraTimerOn);  // the next frame is tried
        EXPECT_EQ(window.Current, current);
    }

    // An assignment that failed, or whose answer names no room, changes nothing shown.
    const Case assignCases[] = {
        {"", "Ten zapis trwa w innym oknie.", "Ten zapis trwa w innym oknie."},
        {R"({"ok":true,"server_id":1000,"room_name":"Pracownia","location":"Piętro 1"})", "",
         "Nieprawidłowa odpowiedź SRV."},
        {R"({"ok":true,"server_id":1000,"room_id":"2","room_name":"Pracownia"})", "", "Nieprawidłowa odpowiedź SRV."},
    };
    for (const Case& c : assignCases) {
        SCOPED_TRACE(c.response);
        window.Selected = 1;
        window.Click(TSalButton::Change);
        window.JobFinished(Done("assign", c.response, c.error));
        EXPECT_EQ(window.Status, c.cameraStatus);
        EXPECT_EQ(window.CurrentRoom(), 1);
        EXPECT_EQ(window.Current, current);
        EXPECT_TRUE(window.Open());
    }

    window.Click(TSalButton::Refresh);
    window.JobFinished(Done("rooms", "", "Wymagane bezpośrednie HTTPS szkolnego SRV."));
    EXPECT_FALSE(window.Open());
    EXPECT_FALSE(window.InstallEnabled);
    EXPECT_EQ(window.Rooms.size(), 3u);  // the list stays

    answer["open"] = false;
    window.Click(TSalButton::Refresh);
    window.JobFinished(Done("rooms", WriteJson(answer)));
    EXPECT_EQ(window.Status, "Okno instalowania SAL jest zamknięte. Włącz je w ADM.");
    EXPECT_FALSE(window.InstallEnabled);
    EXPECT_FALSE(window.ChangeEnabled);
}

TEST(SalJpeg, BoundsAndDamage) {
    const auto decode = [](const std::string& bytes) {
        return DecodeJpeg({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    const std::string good = srv::SalService::MakeJpeg(320, 240);
    auto image = decode(good);
    ASSERT_TRUE(std::holds_alternative<TRgbImage>(image));
    EXPECT_EQ(std::get<TRgbImage>(image).rgb.size(), 320u * 240u * 3u);

    const std::pair<std::string, std::string> refused[] = {
        {"", "frame size refused"},
        {good.substr(0, 3), "frame size refused"},
        {std::string(kMaxJpegBytes + 1, '\xFF'), "frame size refused"},
        {srv::SalService::MakeJpeg(kMaxJpegSide + 1, 8), "picture too large"},
        {srv::SalService::MakeJpeg(4096, 3073), "picture too large"},
        {"GIF89a not a jpeg", ""},
        {good.substr(0, 2) + std::string(100, '\0'), ""},
    };
    for (const auto& [bytes, reason] : refused) {
        auto result = decode(bytes);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << bytes.size();
        if (!reason.empty()) {
            EXPECT_EQ(std::get<std::string>(result), reason);
        }
    }
    // A cut frame decodes as far as it goes or is refused, never more.
    for (std::size_t cut : {good.size() / 2, good.size() - 2, std::size_t{300}}) {
        auto result = decode(good.substr(0, cut));
        if (auto* partial = std::get_if<TRgbImage>(&result)) {
            EXPECT_EQ(partial->rgb.size(), 320u * 240u * 3u);
        }
    }
}

// The jobs as the window's thread runs them, against the reference server.
TEST(SalSetupJob, RunsAgainstTheSchoolServer) {
    test::TempRoot root;
    srv::SalServiceOptions options;
    options.rooms = test::TestRooms();
    SalSchool school(options, test::TestPki());
    const fs::path profile = test::WriteProfile(
        root.Path() / "stick" / std::string(kSalProfileName),
        "[sal_install]\nschema=117\n[srv]\nurl=" + school.HttpsUrl() + "\nserver_id=1000\ntls_public_key=" +
            school.PinnedKey() + "\n");
    TSetupSalOptions seams;
    seams.startProbe = [](std::int64_t) {};

    TSetupSalWindowState window;
    auto job = window.FormShow("");
    job = window.JobFinished(RunSalSetupJob(profile, *job, nullptr, seams));
    EXPECT_FALSE(job);
    EXPECT_EQ(window.Rooms.size(), 3u);
    window.Selected = 0;

    // Without the installation worker nothing claims success.
    job = window.Click(TSalButton::Install);
    job = window.JobFinished(RunSalSetupJob(profile, *job, nullptr, seams));
    EXPECT_EQ(window.Status, std::string(kSalInstallNotBuilt));
    job = window.Click(TSalButton::Install);
    job = window.JobFinished(RunSalSetupJob(profile, *job, [](const fs::path&) { return Json("x"); }, seams));
    EXPECT_EQ(window.Status, "Brak odpowiedzi instalatora SAL.");
    job = window.Click(TSalButton::Install);
    job = window.JobFinished(RunSalSetupJob(profile, *job, [](const fs::path&) { return Json{{"ok", false}}; }, seams));
    EXPECT_EQ(window.Status, "Nie zainstalowano SAL.");

    // The worker provisions the station; the job assigns the room.
    const auto installer = [](const fs::path&) {
        TSalIdentity provisioned(StationFolder(), true, true);
        return Json{{"ok", true}, {"result", {{"server_id", 1000}}}};
    };
    job = window.Click(TSalButton::Install);
    job = window.JobFinished(RunSalSetupJob(profile, *job, installer, seams));
    ASSERT_TRUE(job);
    EXPECT_EQ(window.CurrentRoom(), 1);
    job = window.JobFinished(RunSalSetupJob(profile, *job, installer, seams));
    EXPECT_EQ(window.Current, "Ten komputer: Sala 12 — Parter");
    EXPECT_EQ(window.Rooms[0].text, "Obecna: Sala 12");

    job = window.CameraTick();
    ASSERT_TRUE(job);
    window.JobFinished(RunSalSetupJob(profile, *job, installer, seams));
    ASSERT_TRUE(window.Preview) << window.CameraStatus;
    EXPECT_EQ(window.Preview->width, 320u);

    school.Sal().SetCameraFault(srv::SalCameraFault::Oversized);
    job = window.CameraTick();
    window.JobFinished(RunSalSetupJob(profile, *job, installer, seams));
    EXPECT_FALSE(window.Preview);
    EXPECT_FALSE(window.CameraStatus.empty());
    school.Sal().SetCameraFault(srv::SalCameraFault::Corrupt);
    job = window.CameraTick();
    window.JobFinished(RunSalSetupJob(profile, *job, installer, seams));
    EXPECT_TRUE(window.CanClose());
    EXPECT_TRUE(window.CameraTimerOn);
}

}  // namespace
}  // namespace korvane::sal
