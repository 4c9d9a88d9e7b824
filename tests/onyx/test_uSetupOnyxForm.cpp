// The tablets window and the kiosk PIN dialog as widgets (offscreen): the
// dialog's input rules, and the form showing what its model says.
#include "onyx/qt/uSetupKioskPin.h"
#include "onyx/qt/uSetupOnyx.h"
#include "tests/window/WidgetApp.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvane::onyx {
namespace {

TEST(KioskPinForm, InputRules) {
    EnsureWidgetApplication();
    TKioskPinForm form(nullptr);
    EXPECT_EQ(form.windowTitle().toStdString(), "Szkolny PIN wyjścia z kiosku");
    const std::tuple<QString, QString, std::string, bool> cases[] = {
        {"123", "123", "Wpisz od 4 do 12 cyfr.", false},
        {"1234", "1235", "Wpisane PIN-y różnią się.", false},
        {"12a4", "12a4", "Wpisz od 4 do 12 cyfr.", false},
        {"0000", "0000", "", true},
    };
    for (const auto& [pin, repeat, error, accepted] : cases) {
        form.setResult(QDialog::Rejected);
        form.Pin()->setText(pin);
        form.RepeatPin()->setText(repeat);
        form.SaveButtonClick();
        EXPECT_EQ(form.ErrorLabel()->text().toStdString(), error) << pin.toStdString();
        EXPECT_EQ(form.result() == QDialog::Accepted, accepted) << pin.toStdString();
    }
}

TEST(OnyxSetupForm, ShowsTheLoginFirstAndNeverConnectsWithoutCredentials) {
    EnsureWidgetApplication();
    TOnyxServices services;
    services.fleet.post = [](const std::string&) -> CentralReply { throw SetupError("no network in this test"); };
    services.developerLogin = [] { return std::optional<KorvaneLogin>(); };
    TOnyxSetupForm form(nullptr, services);
    form.ConfigureSchool(1000, "123456", "Szkoła nr 7", "", "", "0.9.9");
    form.show();
    form.WaitIdle();
    EXPECT_EQ(form.windowTitle().toStdString(), "KORVANE SETUP - przygotowanie tabletów ONYX");
    EXPECT_TRUE(form.findChild<QWidget*>("LoginPanel")->isVisible());
    EXPECT_FALSE(form.findChild<QWidget*>("NetworkPanel")->isVisible());
    EXPECT_EQ(form.findChild<QLabel*>("School")->text().toStdString(), "Szkoła nr 7 · RSPO 123456");
    EXPECT_TRUE(form.findChild<QPushButton*>("Connect")->isEnabled());
    EXPECT_FALSE(form.Model().Busy());
    form.findChild<QPushButton*>("Connect")->click();
    EXPECT_EQ(form.findChild<QLabel*>("Status")->toolTip().toStdString(),
              "Wpisz osobisty login i hasło operatora szkoły.");
    EXPECT_EQ(form.findChild<QLineEdit*>("Login")->echoMode(), QLineEdit::Normal);
    form.close();

    services.developerLogin = [] { return std::optional<KorvaneLogin>(KorvaneLogin{"operator", SecretText::Copy("x")}); };
    TOnyxSetupForm filled(nullptr, services);
    filled.ConfigureSchool(1000, "123456", "Szkoła nr 7", "", "", "0.9.9");
    EXPECT_EQ(filled.findChild<QLineEdit*>("Login")->text().toStdString(), "operator");
    EXPECT_EQ(filled.findChild<QLineEdit*>("Login")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(filled.findChild<QLineEdit*>("Password")->echoMode(), QLineEdit::Password);
}

// Text typed while a poll runs survives the poll's answer: the redraw after
// it reads the widgets before showing the model.
TEST(OnyxSetupForm, TextTypedDuringAPollSurvivesItsAnswer) {
    EnsureWidgetApplication();
    std::atomic<bool> pollStarted{false}, release{false};
    TOnyxServices services;
    services.developerLogin = [] { return std::optional<KorvaneLogin>(); };
    services.request = [&](FleetRequest request) {
        if (request.action == "inventory") {
            pollStarted = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FleetOutcome outcome;
        outcome.answer = Json{{"ok", true}, {"fleet_api", 2}, {"registry_ready", true}, {"auto_numbering", true},
                              {"networks", Json::array({"Szkoła-5G"})}, {"devices", Json::array()}};
        outcome.token = SecretText::Copy("t0ken");
        outcome.base = "https://10.1.5.2:8443";
        return outcome;
    };
    TOnyxSetupForm form(nullptr, services);
    form.ConfigureSchool(1000, "123456", "Szkoła nr 7", "nauczyciel", "haslo", "0.9.9");
    form.show();
    form.WaitIdle();
    ASSERT_TRUE(form.findChild<QWidget*>("NetworkPanel")->isVisible());

    form.findChild<QPushButton*>("Refresh")->click();
    while (!pollStarted) QCoreApplication::processEvents();
    auto* wifi = form.findChild<QComboBox*>("Wifi");
    auto* address = form.findChild<QLineEdit*>("AddressTail");
    wifi->setEditText("Pracownia-2");
    address->setText("106");
    release = true;
    form.WaitIdle();
    EXPECT_EQ(wifi->currentText().toStdString(), "Pracownia-2");
    EXPECT_EQ(address->text().toStdString(), "106");
    form.close();
    form.WaitIdle();
}

}  // namespace
}  // namespace korvane::onyx
