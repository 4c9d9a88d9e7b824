// The tablets window's rules, driven without a display: requests are
// recorded and answered by the test.
#include "onyx/uSetupOnyxModel.h"

#include <gtest/gtest.h>

#include <deque>

namespace korvane::onyx {
namespace {

class RecordingHost : public TOnyxHost {
public:
    void StartRequest(FleetRequest request) override { requests.push_back(std::move(request)); }
    void StartTransfer(std::string version, std::string address) override {
        transfers.push_back(version + " " + address);
    }
    bool Confirm(const std::string& question) override {
        questions.push_back(question);
        if (whileAsking) whileAsking();
        return confirm;
    }
    std::optional<std::string> AskKioskPin() override { return pin; }
    void CloseWindow() override { ++closed; }
    std::uint64_t Ticks() override { return ticks; }
    std::optional<KorvaneLogin> DeveloperLogin() override {
        ++developerReads;
        if (!developer) return std::nullopt;
        return KorvaneLogin{developer->first, SecretText::Copy(developer->second)};
    }

    std::vector<FleetRequest> requests;
    std::vector<std::string> transfers;
    std::vector<std::string> questions;
    bool confirm = true;
    std::function<void()> whileAsking;  // what happens while the question is open
    std::optional<std::string> pin;
    int closed = 0;
    std::uint64_t ticks = 1'000'000;
    std::optional<std::pair<std::string, std::string>> developer;
    int developerReads = 0;
};

Json Device(const std::string& id, int number, const std::string& ssid, bool revoked = false) {
    return Json{{"id", id},        {"number", number},  {"wifi_ssid", ssid},    {"model", "Note Air3 C"},
                {"version", "0.9.9"}, {"build", 17}, {"revoked", revoked}, {"last_contact_at", "2026-10-10 09:00"}};
}

Json Inventory(std::vector<std::string> networks, std::vector<Json> devices, int fleetApi = 2) {
    Json answer{{"ok", true}, {"fleet_api", fleetApi}, {"registry_ready", true}, {"auto_numbering", true}};
    answer["networks"] = networks;
    answer["devices"] = Json::array();
    for (Json& device : devices) answer["devices"].push_back(device);
    return answer;
}

class OnyxModelTest : public testing::Test {
protected:
    void SetUp() override {
        model.ConfigureSchool(1000, "123456", "Szkoła nr 7", "nauczyciel", "haslo", "0.9.9");
    }

    // Answers the last request.
    void Answer(const Json& answer, const std::string& token = "t0ken") {
        FleetOutcome outcome;
        outcome.answer = answer;
        outcome.token = SecretText::Copy(token);
        outcome.base = "https://10.1.5.2:8443";
        model.RequestDone(std::move(outcome));
    }
    void Fail(const std::string& error) {
        FleetOutcome outcome;
        outcome.error = error;
        model.RequestDone(std::move(outcome));
    }
    const FleetRequest& Last() const { return host.requests.back(); }

    void Connected(const Json& inventory) {
        model.FormShow();
        ASSERT_EQ(Last().action, "connect");
        Answer(inventory);
        // connect runs the update check when the network changed
        if (!host.requests.empty() && Last().action == "update-check") Answer(Json{{"ok", true}});
    }

    RecordingHost host;
    TOnyxSetupModel model{host};
};

TEST_F(OnyxModelTest, AutoConnectTakesTheTeachersCredentialsOnce) {
    model.FormShow();
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(Last().login, "nauczyciel");
    EXPECT_EQ(Last().password.View(), "haslo");
    EXPECT_EQ(model.View().Password, "");  // the edit is cleared once the request has it
    EXPECT_EQ(model.View().Status, "Łączenie ze szkołą…");
    model.FormShow();
    EXPECT_EQ(host.requests.size(), 1u);
}

TEST_F(OnyxModelTest, WithoutCredentialsNothingConnects) {
    RecordingHost other;
    TOnyxSetupModel empty(other);
    empty.ConfigureSchool(1000, "123456", "Szkoła", "", "", "0.9.9");
    empty.FormShow();
    EXPECT_TRUE(other.requests.empty());
    empty.ConnectClick();
    EXPECT_TRUE(other.requests.empty());
    EXPECT_EQ(empty.View().Status, "Wpisz osobisty login i hasło operatora szkoły.");
}

TEST_F(OnyxModelTest, TheDeveloperLoginFileFillsOnlyEmptyCredentialsMaskedAndNeverConnects) {
    RecordingHost other;
    other.developer = std::pair{"operator", "haslo-z-pliku"};
    TOnyxSetupModel withFile(other);
    withFile.ConfigureSchool(1000, "123456", "Szkoła", "", "", "0.9.9");
    EXPECT_EQ(withFile.View().Login, "operator");
    EXPECT_EQ(withFile.View().Password, "haslo-z-pliku");
    EXPECT_TRUE(withFile.View().LoginMasked);
    withFile.FormShow();
    EXPECT_TRUE(other.requests.empty());  // filled, not sent: the operator confirms

    RecordingHost given;
    given.developer = other.developer;
    TOnyxSetupModel fromSetup(given);
    fromSetup.ConfigureSchool(1000, "123456", "Szkoła", "nauczyciel", "haslo", "0.9.9");
    EXPECT_EQ(given.developerReads, 0);
    EXPECT_EQ(fromSetup.View().Login, "nauczyciel");
    EXPECT_FALSE(fromSetup.View().LoginMasked);
}

TEST_F(OnyxModelTest, OneNetworkIsSelectedTwoShowThePseudoNetwork) {
    Connected(Inventory({"Szkoła-5G"}, {Device("a", 1, "Szkoła-5G"), Device("b", 2, "")}));
    EXPECT_EQ(model.SelectedSsid(), "Szkoła-5G");
    ASSERT_EQ(model.View().Rows.size(), 1u);
    EXPECT_EQ(model.View().Rows[0].caption, "ONYX-01");
    EXPECT_EQ(model.View().Status, "Połączono ze szkołą.");
    EXPECT_TRUE(model.View().PairingTimer);

    RecordingHost other;
    TOnyxSetupModel two(other);
    two.ConfigureSchool(1000, "123456", "Szkoła", "n", "h", "0.9.9");
    two.FormShow();
    Json inventory = Inventory({"A", "B"}, {Device("a", 1, "A"), Device("b", 2, "")});
    inventory["observed_devices"] = Json::array(
        {Json{{"name", "Onyx-07"}, {"version", "0.9.9"}, {"version_code", 91'090'017}, {"seen_at", "wczoraj"}},
         Json{{"name", "ONYX-02"}, {"version", "0.9.8"}, {"version_code", 1}, {"seen_at", "dziś"}}});
    FleetOutcome outcome;
    outcome.answer = inventory;
    outcome.token = SecretText::Copy("t");
    outcome.base = "https://10.1.5.2:8443";
    two.RequestDone(std::move(outcome));
    EXPECT_EQ(two.View().WifiIndex, 0);
    EXPECT_EQ(two.SelectedSsid(), "");
    ASSERT_EQ(two.View().Rows.size(), 2u);  // ONYX-02 is taken by a registered tablet
    EXPECT_EQ(two.View().Rows[0].caption, "ONYX-02");
    EXPECT_EQ(two.View().Rows[1].caption, "ONYX-07");
    EXPECT_EQ(two.View().Rows[1].build, "17");
    EXPECT_EQ(two.View().Rows[1].state, "Starszy — obserwacja");
    EXPECT_EQ(two.View().Rows[1].id, "");
}

TEST_F(OnyxModelTest, FleetApiOneCannotApproveBuilds) {
    Connected(Inventory({"Szkoła-5G"}, {}, 1));
    EXPECT_EQ(model.View().ApprovedBuild, "Aktualizacja ONX: zaktualizuj SRV");
    for (const FleetRequest& request : host.requests) EXPECT_NE(request.action, "update-check");
    EXPECT_TRUE(model.View().AddNetworkEnabled);
}

TEST_F(OnyxModelTest, SendBeforeTheAddWindowStartsItAndThenSends) {
    Connected(Inventory({"Szkoła-5G"}, {Device("a", 1, "Szkoła-5G")}));
    model.AddNewClick();
    ASSERT_EQ(Last().action, "start");
    EXPECT_EQ(Last().payload, R"({"reserved_numbers":[1],"ssid":"Szko\u0142a-5G"})");
    EXPECT_EQ(model.View().AddressPrefix, "http://10.1.5.");
    Fail("SRV: Nie wykonano operacji (HTTP 500).");  // the add window did not open
    model.EditView().AddressTail = "106";
    model.SendApkClick();
    ASSERT_EQ(Last().action, "start");
    Answer(Json{{"ok", true}, {"valid_seconds", 600}});
    ASSERT_EQ(host.transfers, std::vector<std::string>{"0.9.9 http://10.1.5.106:8085"});
    EXPECT_TRUE(model.Busy());
    model.TransferDone(std::nullopt);
    EXPECT_EQ(model.View().Status, "KorvaneONX.apk przesłany i sprawdzony. Dokończ instalację na tablecie.");

    model.EditView().AddressTail = "010.1.5.6";
    model.SendApkClick();
    EXPECT_EQ(model.View().Status, "Nieprawidłowy adres tabletu.");
    EXPECT_EQ(host.transfers.size(), 1u);
}

TEST_F(OnyxModelTest, NewTabletIsAnnouncedOnce) {
    Connected(Inventory({"Szkoła-5G"}, {Device("a", 1, "Szkoła-5G")}));
    model.AddNewClick();
    Answer(Json{{"ok", true}, {"valid_seconds", 600}});
    model.PairingTimerTimer();
    ASSERT_EQ(Last().action, "inventory");
    Answer(Inventory({"Szkoła-5G"}, {Device("a", 1, "Szkoła-5G"), Device("b", 2, "Szkoła-5G")}));
    EXPECT_EQ(model.View().Status,
              "ONYX-02 — Tablet jest przygotowany do pracy. SRV potwierdził przypisanie. Można zalogować ucznia.");
    model.EditView().Status = "";
    model.PairingTimerTimer();
    Answer(Inventory({"Szkoła-5G"}, {Device("a", 1, "Szkoła-5G"), Device("b", 2, "Szkoła-5G")}));
    EXPECT_EQ(model.View().Status, "");
}

TEST_F(OnyxModelTest, RevokeChainRunsOneByOneAndAFailureStopsIt) {
    Connected(Inventory({"S"}, {Device("a", 1, "S"), Device("b", 2, "S"), Device("c", 3, "S")}));
    model.SelectAllClick(true);
    model.RevokeDeviceClick();
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_NE(host.questions[0].find("ONYX-01, ONYX-02, ONYX-03"), std::string::npos);
    EXPECT_EQ(Last().payload, R"({"id":"a","confirmed":true})");
    Answer(Inventory({"S"}, {Device("a", 1, "S", true), Device("b", 2, "S"), Device("c", 3, "S")}));
    EXPECT_EQ(Last().payload, R"({"id":"b","confirmed":true})");
    Fail("SRV: Nieznany tablet. (HTTP 404).");
    EXPECT_TRUE(model.RevokeIds().empty());
    const std::size_t sent = host.requests.size();
    EXPECT_EQ(host.requests.size(), sent);
}

// Polls go on while the removal question is open (a modal dialog) or while a
// confirmed removal waits for a running poll. A poll that fails meanwhile
// never leaves the removal working from an empty list, never reports
// success for tablets it did not mark, and says what happened; a poll that
// succeeds leaves the chosen tablets to be marked one by one.
TEST_F(OnyxModelTest, APollDuringTheRemovalQuestionNeverBreaksTheRemoval) {
    const std::string stale =
        "Nie oznaczono tabletów: lista tabletów zmieniła się w czasie pytania. Sprawdź zaznaczenie i ponów.";
    const std::string stopped = "Serwer szkoły nie odpowiada. Nie dokończono oznaczania tabletów jako usunięte; "
                                "sprawdź listę i ponów dla pozostałych.";
    const std::string done = "Zaznaczone tablety oznaczono jako usunięte. Historia i prace uczniów zostały zachowane.";
    struct Case {
        const char* name;
        bool pollBeforeQuestion;  // the poll started before the click and ends after "Tak"
        bool pollFails;
        std::vector<std::string> revokes;  // ids sent, in order
        std::string status;
    } cases[] = {
        {"a poll fails while the question is open", false, true, {}, stale},
        {"a poll succeeds while the question is open", false, false, {"a", "b"}, done},
        {"the poll running at the click fails after Tak", true, true, {}, stopped},
        {"the poll running at the click succeeds after Tak", true, false, {"a", "b"}, done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost asking;
        TOnyxSetupModel removal{asking};
        removal.ConfigureSchool(1000, "123456", "Szkoła nr 7", "nauczyciel", "haslo", "0.9.9");
        const Json fleet = Inventory({"S"}, {Device("a", 1, "S"), Device("b", 2, "S")});
        const auto answer = [&](const Json& body) {
            FleetOutcome outcome;
            outcome.answer = body;
            outcome.token = SecretText::Copy("t0ken");
            outcome.base = "https://10.1.5.2:8443";
            removal.RequestDone(std::move(outcome));
        };
        const auto endPoll = [&] {
            ASSERT_EQ(asking.requests.back().action, "inventory");
            if (c.pollFails) {
                FleetOutcome failed;
                failed.error = "Serwer szkoły nie odpowiada.";
                removal.RequestDone(std::move(failed));
            } else {
                answer(fleet);
            }
        };
        removal.FormShow();
        answer(fleet);
        if (asking.requests.back().action == "update-check") answer(Json{{"ok", true}});
        removal.SelectAllClick(true);
        if (c.pollBeforeQuestion) {
            removal.PairingTimerTimer();
        } else {
            asking.whileAsking = [&] {
                removal.PairingTimerTimer();
                endPoll();
            };
        }
        removal.RevokeDeviceClick();
        if (c.pollBeforeQuestion) endPoll();
        std::vector<std::string> sent;
        for (std::size_t guard = 0; guard < 4 && asking.requests.back().action == "revoke"; ++guard) {
            const std::string id = JsonString(Json::parse(asking.requests.back().payload), "id");
            if (!sent.empty() && sent.back() == id) break;
            sent.push_back(id);
            answer(Inventory({"S"}, {Device("a", 1, "S", true), Device("b", 2, "S", sent.size() > 1)}));
        }
        EXPECT_EQ(sent, c.revokes);
        EXPECT_TRUE(removal.RevokeIds().empty());
        EXPECT_EQ(removal.View().Status, c.status);
    }
}

TEST_F(OnyxModelTest, RowsKeepTheirIdsAndCheckMarks) {
    Connected(Inventory({"S"}, {Device("a", 1, "S"), Device("b", 2, "S"), Device("c", 3, "S")}));
    model.FleetItemChecked(2, true);  // ONYX-03 = c
    model.PairingTimerTimer();
    Answer(Inventory({"S"}, {Device("a", 1, "S"), Device("c", 3, "S"), Device("d", 4, "S")}));
    const auto& rows = model.View().Rows;
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const TOnyxRow& row : rows) seen.emplace_back(row.caption, row.id);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"ONYX-01", "a"}, {"ONYX-03", "c"}, {"ONYX-04", "d"}}));
    EXPECT_FALSE(rows[0].checked);
    EXPECT_TRUE(rows[1].checked);
    model.RevokeDeviceClick();
    EXPECT_EQ(Last().payload, R"({"id":"c","confirmed":true})");
}

TEST_F(OnyxModelTest, InventoryWithoutObservedKeepsThePreviousOnes) {
    Json first = Inventory({"A", "B"}, {});
    first["observed_devices"] = Json::array({Json{{"name", "Onyx-05"}, {"seen_at", "x"}}});
    Connected(first);
    model.PairingTimerTimer();
    Answer(Inventory({"A", "B"}, {}));
    EXPECT_EQ(model.Fleet()["observed_devices"].size(), 1u);
}

TEST_F(OnyxModelTest, ClosingWaitsForThePollAndClosesTheAddWindowFirst) {
    Connected(Inventory({"S"}, {}));
    model.PairingTimerTimer();
    EXPECT_FALSE(model.FormCloseQuery());
    Answer(Inventory({"S"}, {}));
    EXPECT_EQ(host.closed, 1);

    model.AddNewClick();
    Answer(Json{{"ok", true}, {"valid_seconds", 600}});
    EXPECT_FALSE(model.FormCloseQuery());
    EXPECT_EQ(Last().action, "close");
    Fail("SRV: Nie wykonano operacji (HTTP 500).");
    EXPECT_EQ(host.closed, 1);
    EXPECT_TRUE(model.FormCloseQuery());  // a failed close does not hold the window
}

TEST_F(OnyxModelTest, KioskPinGoesToTheRequestOnly) {
    Connected(Inventory({"S"}, {}));
    host.pin = "482913";
    model.KioskPinButtonClick();
    EXPECT_EQ(Last().action, "kiosk-pin");
    EXPECT_EQ(Last().pin.View(), "482913");
    EXPECT_EQ(Last().payload, "");
    EXPECT_EQ(model.View().Status.find("482913"), std::string::npos);
    Answer(Json{{"ok", true}});
    EXPECT_EQ(model.View().Status,
              "Zapisano wspólny PIN szkoły. Tablety pobiorą go przy połączeniu lub logowaniu.");
    EXPECT_TRUE(model.View().PairingTimer);
}

TEST_F(OnyxModelTest, NetworkNames) {
    Connected(Inventory({"S"}, {}));
    const std::pair<std::string, std::string> cases[] = {
        {"", "Wpisz nazwę sieci w polu u góry i wybierz „Dodaj sieć”."},
        {std::string(33, 'x'), "Nazwa Wi-Fi musi mieć od 1 do 32 bajtów."},
        {"Sieć\x01", "Nazwa Wi-Fi zawiera znak sterujący."},
    };
    for (const auto& [name, message] : cases) {
        model.EditView().WifiIndex = -1;
        model.EditView().WifiText = name;
        model.AddNetworkClick();
        EXPECT_EQ(model.View().Status, message) << name;
    }
    model.EditView().WifiText = "Pracownia";
    model.AddNetworkClick();
    EXPECT_EQ(Last().action, "network-save");
    EXPECT_EQ(Last().payload, R"({"ssid":"Pracownia"})");
    Answer(Inventory({"S", "Pracownia"}, {}));
    EXPECT_EQ(model.SelectedSsid(), "Pracownia");
}

TEST_F(OnyxModelTest, FailedConnectShowsTheHint) {
    model.FormShow();
    Fail("Nieprawidłowy login lub hasło operatora szkoły.");
    EXPECT_EQ(model.View().ConnectionHint, "Nie połączono. Sprawdź komunikat i ponów.");
    EXPECT_TRUE(model.View().LoginPanel);
    EXPECT_EQ(model.View().Status, "Nieprawidłowy login lub hasło operatora szkoły.");
}

}  // namespace
}  // namespace korvane::onyx
