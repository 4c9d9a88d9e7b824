#pragma once
// The owner-drawn program check list: a check mark, the program's picture
// and its caption on each line.
#include "window/uSetupComponents.h"

#include <QListWidget>

#include <functional>

namespace korvane {

class TSetupProgramsBox : public QListWidget {
public:
    explicit TSetupProgramsBox(QWidget* parent);

    // Shows the lines (rebuilt only when they changed) and the selected one.
    void Show(const TProgramList& list, int selected);
    const TProgramList& Lines() const { return FList; }

    std::function<void(int index, bool checked)> onCheck;  // a tick changed by the person
    std::function<void(int index)> onSelect;

    // The square of the check mark within a line.
    static QRect CheckRect(const QRect& line);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Toggle(int index);
    TProgramList FList;
    bool FBinding = false;
};

}  // namespace korvane
