/*
 * Keeps the build identity at the end of a window's caption. The constructor installs
 * TKorvaneCaption as an event filter on its window and applies the caption once. Each later title
 * change calls Apply, which rewrites the title only when the decorated text differs.
 */
#include "window/uKorvaneCaption.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace korvane {
namespace {

constexpr std::string_view kWorkingBuild = "kompilacja robocza";
constexpr std::string_view kSeparator = " · ";

}  // namespace

std::string DecoratedCaption(std::string_view caption, std::string_view identity) {
    // For example, caption "KORVANE SETUP" with identity "1.2" becomes "KORVANE SETUP · 1.2"; the
    // next pass finds "1.2" in it and leaves it unchanged.
    if (identity == kWorkingBuild || identity.empty() || caption.find(identity) != std::string_view::npos) {
        return std::string(caption);
    }
    return std::string(caption) + std::string(kSeparator) + std::string(identity);
}

TKorvaneCaption::TKorvaneCaption(QWidget* window, std::string identity)
    : QObject(window), FWindow(window), FVersion(std::move(identity)) {
    // DecorateWindow looks for this name to avoid adding a second instance.
    setObjectName("TKorvaneCaption");
    FWindow->installEventFilter(this);
    Apply();
}

void TKorvaneCaption::Apply() {
    // setWindowTitle itself raises WindowTitleChange, so this flag stops the nested call.
    if (FApplying) return;
    const std::string caption = FWindow->windowTitle().toStdString();
    const std::string decorated = DecoratedCaption(caption, FVersion);
    if (decorated == caption) return;
    FApplying = true;
    FWindow->setWindowTitle(QString::fromStdString(decorated));
    FApplying = false;
}

bool TKorvaneCaption::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FWindow && event->type() == QEvent::WindowTitleChange) Apply();
    // The event is passed on, not consumed.
    return QObject::eventFilter(watched, event);
}

void DecorateWindow(QWidget* window, const std::string& identity, bool mainWindow) {
    window->setWindowIcon(QApplication::windowIcon());
    if (mainWindow && window->findChild<QObject*>("TKorvaneCaption", Qt::FindDirectChildrenOnly) == nullptr) {
        new TKorvaneCaption(window, identity);
    }
}

}  // namespace korvane
