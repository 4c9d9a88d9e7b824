// The setup window with its real backend against the reference central
// platform: start-up maintenance, school key, login, server panel and
// computer check, through real workers and HTTP worker processes.
#include "tests/support/ReferenceCentral.h"
#include "window/uSetupDemoWalk.h"
#include "worker/uSetupProcess.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(SetupWalk, FromTheKeyToTheComputerCheck) {
    test::TempRoot root;
    test::ReferenceCentral central(root.Path() / "central");
    ASSERT_TRUE(central.ok()) << central.error();
    SetWorkerExecutable(test::InstallerExecutable());
    int argc = 1;
    char name[] = "itest_setup_walk";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    const auto steps = RunDemoWalk(root.Path() / "shots", "0.9.9 — build 17", "stable",
                                   {test::ReferenceCentral::kSchoolKey, test::ReferenceCentral::kAdminEmail,
                                    test::ReferenceCentral::kInstallerPin});
    // Without a key the walk is the start-up maintenance alone.
    const auto maintenanceOnly = RunDemoWalk(root.Path() / "maintenance", "0.9.9 — build 17", "stable", {});
    SetWorkerExecutable({});
    ASSERT_EQ(maintenanceOnly.size(), 1u);
    EXPECT_EQ(maintenanceOnly[0].name, kDemoMaintenanceStep);
    EXPECT_TRUE(std::filesystem::exists(maintenanceOnly[0].screenshot));
    ASSERT_EQ(steps.size(), 4u);
    for (const auto& step : steps) EXPECT_TRUE(std::filesystem::exists(step.screenshot)) << step.name;

    // The installer check leads into the start-up maintenance, which on a
    // computer without programs changes nothing and leaves the key entry open.
    const TSetupViewShown& maintained = steps[0].view;
    const std::string maintenance = maintained.memo.Text();
    EXPECT_NE(maintenance.find("Sprawdzanie i aktualizacja programów już zainstalowanych na tym komputerze…"),
              std::string::npos) << maintenance;
    EXPECT_EQ(maintained.memo.lines.back(), "Klucz szkoły i logowanie są potrzebne tylko do dodania nowych programów.")
        << maintenance;
    EXPECT_TRUE(maintained.code.visible);
    EXPECT_TRUE(maintained.code.enabled);
    EXPECT_TRUE(maintained.installButton.visible);
    EXPECT_EQ(maintained.mapStatus.caption, "Instalator sprawdzony");

    EXPECT_EQ(steps[1].view.accessStatus.caption, "Pierwsza instalacja szkoły");
    EXPECT_TRUE(steps[1].view.authLogin.visible);

    const TSetupViewShown& panel = steps[2].view;
    EXPECT_TRUE(panel.serverChoice.visible);
    EXPECT_NE(panel.preflightMemo.caption.find("Szkoła Podstawowa nr 7"), std::string::npos) << panel.preflightMemo.caption;

    const TSetupViewShown& checked = steps[3].view;
    EXPECT_EQ(checked.mapStatus.caption, "Komputer sprawdzony");
    const std::string memo = checked.memo.Text();
    EXPECT_NE(memo.find("Składnik instalacyjny Windows 64-bit: sprawdzony."), std::string::npos) << memo;
    EXPECT_NE(memo.find("Wolne miejsce na dysku instalacji: "), std::string::npos) << memo;
    EXPECT_NE(memo.find("Publiczne HTTPS KORVANE: dostępne."), std::string::npos) << memo;
    EXPECT_EQ(checked.installButton.caption, "Zainstaluj serwer szkoły");
    EXPECT_TRUE(checked.installButton.enabled);

    // What the installer sent: the key resolved first, then the inspection
    // with the administrator's credentials.
    const std::string journal = central.Journal();
    const auto resolve = journal.find("\"resolve\"");
    const auto inspect = journal.find("\"inspect\"");
    EXPECT_NE(resolve, std::string::npos) << journal;
    EXPECT_NE(inspect, std::string::npos) << journal;
    EXPECT_LT(resolve, inspect);
    EXPECT_EQ(journal.find(test::ReferenceCentral::kInstallerPin), std::string::npos) << "the journal holds the PIN";
}

}  // namespace
}  // namespace korvane
