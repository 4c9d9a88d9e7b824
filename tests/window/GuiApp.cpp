#include "tests/window/GuiApp.h"

#include <QGuiApplication>

#include <cstdlib>

void EnsureGuiApplication() {
    if (QGuiApplication::instance() != nullptr) return;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_window_core";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own static objects may go before a static
    // application at exit, and destroying it then crashes.
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
}
