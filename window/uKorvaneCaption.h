#pragma once
// The build identity in a main window's caption: every caption set on the
// window, at any time, ends with " · " and the identity exactly once.
#include <QObject>

#include <string>
#include <string_view>

class QWidget;

namespace korvane {

// The caption as shown: unchanged for a working build ("kompilacja robocza")
// or when it already holds the identity, else caption + " · " + identity.
std::string DecoratedCaption(std::string_view caption, std::string_view identity);

// A component owned by the decorated window; it watches the window's
// caption changes and puts the identity back where it is missing.
class TKorvaneCaption : public QObject {
public:
    TKorvaneCaption(QWidget* window, std::string identity);
    const std::string& Version() const { return FVersion; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Apply();

    QWidget* FWindow;
    std::string FVersion;
    bool FApplying = false;
};

// The shell's decorations of a window: the application icon, and for the
// application's main window a TKorvaneCaption when it has none yet.
void DecorateWindow(QWidget* window, const std::string& identity, bool mainWindow);

}  // namespace korvane
