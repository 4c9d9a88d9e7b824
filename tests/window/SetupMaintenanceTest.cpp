// Start-up maintenance after the installer check, its retry beside the
// login, the offers found on the way (SAL, a newer school release) and the
// ONYX update offer with its approval.
#include "tests/window/SetupFixture.h"

#include "common/Errors.h"

#include <algorithm>

namespace korvane::test {
namespace {

constexpr const char* kMaintenance = "@maintain-installed";
constexpr const char* kDefaultCredentials = R"({"mode":"installed","login":"","password":"","keep_good":false})";
constexpr const char* kSalQuestion =
    "Wykryto szkolny serwer w sieci lokalnej.\r\nSP 7\r\n\r\nCzy zgadzasz się na zainstalowanie aplikacji SAL — "
    "szkolnego systemu alarmowego?";

std::string Ok(const Json& result) { return WriteJson({{"ok", true}, {"result", result}}); }
std::string Failed(const std::string& error) {
    return WriteJson({{"ok", false}, {"error", error}, {"retry_state", "unknown"}});
}

Json Maintained(Json extra = Json::object()) {
    Json result{{"messages", Json::array({"KORVANE TCR: Zainstalowano: 0.9.8 build 18. Aktualizacja zakonczona."})},
                {"upgrade", nullptr},
                {"school_name", ""},
                {"rspo", ""},
                {"sal_school", ""},
                {"sal_server", ""},
                {"onyx_update", nullptr}};
    for (auto& [name, value] : extra.items()) result[name] = value;
    return result;
}

Json OnyxOffer() {
    return {{"available", true},
            {"items", Json::array({Json{{"version", "2.4.1"}, {"build", 57}, {"package", "onx"}}})},
            {"school_name", "SP 7"}};
}

class Maintenance : public SetupFixture {
protected:
    void SetUp() override {
        SetupFixture::SetUp();
        C().State().FStartupMaintenanceDone = false;
    }
    // The window's own start-up check, current, and the maintenance answering `answer`.
    void Start(std::function<std::string(const TRunCall&)> answer) {
        run = [answer](const TRunCall& call, const InstallationCallbacks&) { return answer(call); };
        C().StartSelfUpdate();
    }
    std::size_t Runs(const std::string& components) {
        return static_cast<std::size_t>(
            std::count_if(runs.begin(), runs.end(), [&](const TRunCall& c) { return c.components == components; }));
    }
    bool MemoHas(const std::string& line) {
        const auto& lines = V().memo.lines;
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(Maintenance, TheStartupCheckLeadsIntoItOncePerWindow) {
    update = [](const std::string&) { return TInstallerUpdate{false, "SETUP 0.9.9 build 17: aktualny."}; };
    tasks.defer = true;
    Start([](const TRunCall&) { return Ok(Maintained()); });
    tasks.RunPending();  // the installer check
    ASSERT_EQ(runs.size(), 0u);
    EXPECT_TRUE(S().FInspecting);
    EXPECT_TRUE(S().FInstallationRunning);
    EXPECT_EQ(V().memo.lines, (std::vector<std::string>{
                                  "Sprawdzanie i aktualizacja programów już zainstalowanych na tym komputerze…",
                                  "SETUP 0.9.9 build 17: aktualny."}));
    tasks.RunPending();  // the maintenance
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].components, kMaintenance);
    EXPECT_EQ(runs[0].code, "");
    EXPECT_EQ(runs[0].channel, "stable");
    EXPECT_EQ(runs[0].auth, kDefaultCredentials);
    EXPECT_FALSE(S().FInspecting);
    EXPECT_TRUE(S().FInstallationFinished);
    EXPECT_FALSE(S().FMaintenanceRetry);
    EXPECT_TRUE(MemoHas("KORVANE TCR: Zainstalowano: 0.9.8 build 18. Aktualizacja zakonczona."));
    EXPECT_EQ(V().memo.lines.back(), "Klucz szkoły i logowanie są potrzebne tylko do dodania nowych programów.");
    EXPECT_TRUE(V().code.visible && V().code.enabled) << "the key entry stays open";

    EXPECT_EQ(V().heading.caption, "Instalacja zakończona");

    tasks.defer = false;
    C().StartSelfUpdate();
    EXPECT_EQ(runs.size(), 1u) << "once per window";
    // A check with its own runner (a test, the manual button) never leads into it.
    C().State().FStartupMaintenanceDone = false;
    C().StartSelfUpdate([](const std::string&) { return TInstallerUpdate{false, ""}; });
    C().StartSelfUpdate({}, true);
    EXPECT_EQ(runs.size(), 1u);
}

// On a computer without programs nothing was finished: the window waits
// for the school key with its main button.
TEST_F(Maintenance, NothingInstalledLeavesTheKeyEntry) {
    Start([](const TRunCall&) { return Ok(Maintained({{"messages", Json::array()}})); });
    ASSERT_EQ(Runs(kMaintenance), 1u);
    EXPECT_FALSE(S().FInstallationFinished);
    EXPECT_FALSE(S().FInstallationRunning);
    EXPECT_FALSE(V().progressCaption.visible);
    EXPECT_TRUE(V().installButton.visible && V().installButton.enabled);
    EXPECT_EQ(V().installButton.caption, "Dalej");
    EXPECT_EQ(V().heading.caption, "Zaloguj się do KORVANE");
    EXPECT_EQ(V().mapStatus.caption, "Instalator sprawdzony");
    EXPECT_EQ(V().accessStatus.caption, "Wklej klucz szkoły");
    EXPECT_EQ(V().memo.lines.back(), "Klucz szkoły i logowanie są potrzebne tylko do dodania nowych programów.");
}

// A failed maintenance waits on the main button; the login stays beside it,
// since a started upgrade or restore of the school resumes only after one.
TEST_F(Maintenance, AFailureOffersTheRetryBesideTheLogin) {
    Start([](const TRunCall&) { return Failed("Dokoncz rozpoczęte przywracanie przed aktualizacja."); });
    ASSERT_EQ(Runs(kMaintenance), 1u);
    EXPECT_TRUE(S().FMaintenanceRetry);
    EXPECT_FALSE(S().FInstallationFinished);
    EXPECT_TRUE(MemoHas("Aktualizacja zainstalowanych programów nie została zakończona."));
    EXPECT_TRUE(MemoHas("Dokoncz rozpoczęte przywracanie przed aktualizacja."));
    EXPECT_EQ(V().installButton.caption, "Ponów aktualizację zainstalowanych programów");
    EXPECT_TRUE(V().installButton.visible && V().installButton.enabled);
    EXPECT_EQ(V().heading.caption, "Aktualizacja wymaga ponowienia");
    EXPECT_TRUE(V().code.visible && V().code.enabled);
    EXPECT_TRUE(V().authGroup.visible);

    C().InstallButtonClick();
    EXPECT_EQ(Runs(kMaintenance), 2u) << "the retry";
    EXPECT_EQ(runs.back().auth, kDefaultCredentials);

    // A typed key makes the main button the login; clearing it brings the retry back.
    C().CodeChange(kKey25);
    EXPECT_EQ(V().installButton.caption, "Dalej");
    C().CodeChange("");
    EXPECT_EQ(V().installButton.caption, "Ponów aktualizację zainstalowanych programów");
    C().CodeChange(kKey25);
    C().InstallButtonClick();
    EXPECT_EQ(resolveCalls.size(), 1u) << "the login went ahead";
    EXPECT_EQ(Runs(kMaintenance), 2u);
    EXPECT_TRUE(V().authLogin.visible);

    // An answer without a result object is a failure too.
    C().CodeChange("");
    run = [](const TRunCall&, const InstallationCallbacks&) { return WriteJson({{"ok", true}, {"result", "x"}}); };
    C().InstallButtonClick();
    EXPECT_TRUE(S().FMaintenanceRetry);
    EXPECT_TRUE(MemoHas("Nieprawidłowy wynik instalatora."));
}

// The SAL offer and a newer release found on the way: the SAL question is
// asked once in a window, also when maintenance runs again after an
// approval; the release goes through the approval dialog and the
// return-point question, and Cancel starts nothing.
TEST_F(Maintenance, OffersFoundOnTheWay) {
    struct Row {
        const char* name;
        bool approve;
        std::vector<TAnswer> answers;  // SAL, then the return point
        int approvedRuns;
        Json keepGood;
    };
    const Row rows[] = {
        {"approved, a new return point", true, {TAnswer::Yes, TAnswer::Yes}, 1, true},
        {"approved, no new return point", true, {TAnswer::No, TAnswer::No}, 1, false},
        {"approved, then cancelled", true, {TAnswer::Yes, TAnswer::Cancel}, 0, nullptr},
        {"not approved", false, {TAnswer::Yes}, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runs.clear();
        SetUp();
        prompts = TFakePrompts{};
        prompts.approve = row.approve;
        prompts.answers.assign(row.answers.begin(), row.answers.end());
        const Json found = Maintained({{"sal_school", "SP 7"},
                                       {"sal_server", "7"},
                                       {"school_name", "SP 7"},
                                       {"rspo", "123456"},
                                       {"upgrade", {{"version", "1.0.0"}}}});
        Start([&](const TRunCall&) { return Ok(found); });

        ASSERT_GE(prompts.asked.size(), 1u);
        EXPECT_EQ(prompts.asked[0], kSalQuestion);
        EXPECT_EQ(S().FSalAccepted, row.answers[0] == TAnswer::Yes);
        EXPECT_EQ(S().FSalServer, "7");
        if (row.approvedRuns == 0) {  // an approved run begins a memo of its own
            EXPECT_EQ(MemoHas("SAL zostanie zaznaczony po zalogowaniu do tej szkoły."), S().FSalAccepted);
        }
        EXPECT_EQ(prompts.approvals, 1);
        EXPECT_FALSE(prompts.lastRestore);
        EXPECT_EQ(prompts.asked.size(), row.approve ? 2u : 1u) << "the return point after the approval only";
        ASSERT_EQ(Runs(kMaintenance), 1u + row.approvedRuns);
        if (row.approvedRuns == 0) continue;
        const Json auth = *TryParseJson(runs.back().auth);
        EXPECT_EQ(JsonString(auth, "mode"), "installed");
        EXPECT_EQ(JsonString(auth, "target_version"), "1.0.0");
        EXPECT_EQ(auth["keep_good"], row.keepGood);
        EXPECT_EQ(auth["school_upgrade"], (Json{{"rspo", "123456"}, {"password", "qxv"}}));
        // The approved run offered the same again: no second question, no second dialog.
        EXPECT_EQ(prompts.approvals, 1);
        EXPECT_EQ(prompts.asked.size(), 2u);
    }
}

// The SAL accepted for the school found on the LAN is ticked after the login
// to that school, and not after a login to another one.
TEST_F(Maintenance, AcceptedSalIsTickedAfterTheLoginToThatSchool) {
    for (const int server : {7, 8}) {
        SCOPED_TRACE(server);
        runs.clear();
        SetUp();
        prompts = TFakePrompts{};
        prompts.answers = {TAnswer::Yes};
        Start([](const TRunCall&) { return Ok(Maintained({{"sal_school", "SP 7"}, {"sal_server", "7"}})); });
        ASSERT_TRUE(S().FSalAccepted);
        TeacherLogin({{"servers", Json::array({Json{{"id", server}, {"aktywny", 1}}})}});
        const auto& items = V().programList.items;
        const auto sal = std::find_if(items.begin(), items.end(), [](const auto& item) { return item.id == "KorvaneSAL"; });
        ASSERT_NE(sal, items.end());
        EXPECT_EQ(sal->checked, server == 7);
    }
}

// An upgrade clicked after the start-up check failed is what the next
// check was started for: it is not replaced by the maintenance.
TEST_F(Maintenance, AClickedUpgradeIsNotSwallowedAfterAFailedFirstCheck) {
    update = [](const std::string&) -> TInstallerUpdate { throw SetupError("Brak sieci."); };
    C().StartSelfUpdate();
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(S().FStartupMaintenanceDone);

    update = [](const std::string&) { return TInstallerUpdate{false, ""}; };
    TeacherLogin({{"upgrade", {{"version", "1.0.0"}}}, {"local_server", true}});
    ASSERT_EQ(runs.size(), 1u);
    C().UpgradeButtonClick();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.back().components, "@upgrade");
    EXPECT_EQ(Runs(kMaintenance), 0u);
}

// The ONYX update offer from the maintenance and its approval from the button.
TEST_F(Maintenance, TheOnyxOfferAndItsApproval) {
    struct Row {
        const char* name;
        std::string answer;
        std::vector<std::string> lines;  // after the approving line
        bool offerKept;
    };
    const Row rows[] = {
        {"every tablet approved",
         Ok({{"items", Json::array({Json{{"ssid", "ONX-1"}, {"approved", true}},
                                    Json{{"ssid", "ONX-2"}, {"approved", true}}})},
             {"failed", 0}}),
         {"ONYX · ONX-1: aktualizacja udostępniona.", "ONYX · ONX-2: aktualizacja udostępniona.",
          "Tablety pobiorą aktualizację ze szkolnego SRV. Wyłączone zrobią to po uruchomieniu, przed logowaniem "
          "ucznia."},
         false},
        {"one tablet failed",
         Ok({{"items", Json::array({Json{{"ssid", "ONX-1"}, {"approved", true}},
                                    Json{{"ssid", "ONX-2"}, {"approved", false}, {"message", "Tablet offline."}}})},
             {"failed", 1}}),
         {"ONYX · ONX-1: aktualizacja udostępniona.", "ONYX · ONX-2: Tablet offline."}, true},
        {"a tablet without its reason",
         Ok({{"items", Json::array({Json{{"ssid", "ONX-3"}}})}, {"failed", 1}}),
         {"ONYX · ONX-3: Nie potwierdzono aktualizacji."}, true},
        {"an answer naming no tablet", Ok({{"items", Json::array()}}),
         {"ONYX: serwer nie potwierdził aktualizacji żadnego tabletu. Aktualizacja pozostaje do zatwierdzenia."}, true},
        {"a failed approval", Failed("SRV odrzucil przygotowanie ONYX."),
         {"ONYX: nie zakończono sprawdzania lub zatwierdzania aktualizacji.", "SRV odrzucil przygotowanie ONYX."},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runs.clear();
        SetUp();
        onyxRuns.clear();
        onyx = [&](const TRunCall&) { return row.answer; };
        Start([](const TRunCall&) { return Ok(Maintained({{"onyx_update", OnyxOffer()}})); });
        ASSERT_TRUE(V().onyxUpdateButton.visible);
        EXPECT_TRUE(V().onyxUpdateButton.enabled);
        EXPECT_EQ(V().onyxUpdateButton.caption, "Aktualizuj ONYX — 2.4.1 · build 57");
        EXPECT_EQ(V().onyxUpdateButton.hint,
                  "SP 7\r\nUdostępnij aktualizację zarejestrowanym tabletom, także obecnie wyłączonym.");

        C().OnyxUpdateButtonClick();
        ASSERT_EQ(onyxRuns.size(), 1u);
        EXPECT_EQ(onyxRuns[0].code, "");
        Json approval = OnyxOffer();
        approval["action"] = "approve";
        EXPECT_EQ(*TryParseJson(onyxRuns[0].auth), approval);
        const auto& memo = V().memo.lines;
        const auto approving =
            std::find(memo.begin(), memo.end(), "ONYX: pobieranie i zatwierdzanie aktualizacji dla tabletów…");
        ASSERT_NE(approving, memo.end());
        EXPECT_EQ(std::vector<std::string>(approving + 1, memo.end()), row.lines);
        EXPECT_EQ(!S().FOnyxUpdateOffer.empty(), row.offerKept);
        EXPECT_EQ(V().onyxUpdateButton.visible, row.offerKept);
        EXPECT_FALSE(S().FInspecting);
        EXPECT_TRUE(V().closeButton.enabled);
    }
}

TEST_F(Maintenance, AnOnyxCheckReplacesTheOfferAndSaysItsMessage) {
    onyx = [](const TRunCall&) {
        return Ok({{"available", false}, {"items", Json::array()}, {"message", "Brak nowej wersji ONX."}});
    };
    Start([](const TRunCall&) { return Ok(Maintained({{"onyx_update", OnyxOffer()}})); });
    ASSERT_TRUE(V().onyxUpdateButton.visible);
    C().StartOnyxUpdate(false);
    ASSERT_EQ(onyxRuns.size(), 1u);
    EXPECT_EQ(*TryParseJson(onyxRuns[0].auth), (Json{{"action", "check"}}));
    EXPECT_FALSE(V().onyxUpdateButton.visible);
    EXPECT_TRUE(S().FOnyxUpdateOffer.empty());
    EXPECT_EQ(V().memo.lines.back(), "ONYX: Brak nowej wersji ONX.");
    // Without a stored offer the button starts nothing.
    C().OnyxUpdateButtonClick();
    EXPECT_EQ(onyxRuns.size(), 1u);
}

}  // namespace
}  // namespace korvane::test
