#include "tests/window/WidgetApp.h"

#include <QApplication>

#include <cstdlib>

void EnsureWidgetApplication() {
    if (QApplication::instance() != nullptr) return;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_setup_window";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own static objects may go before a static
    // application at exit, and destroying it then crashes.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}
