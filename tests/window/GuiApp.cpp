#include "tests/window/GuiApp.h"

#include <QGuiApplication>

#include <cstdlib>

void EnsureGuiApplication() {
    if (QGuiApplication::instance() != nullptr) return;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_window_core";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
}
