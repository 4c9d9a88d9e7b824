#pragma once
// One owner-drawn line of the program check list: the program's picture in
// a square at the left, then its caption on one line.
#include "window/uSetupComponents.h"

#include <QColor>
#include <QFont>
#include <QRect>

class QPainter;

namespace korvane {

struct TProgramLineLayout {
    QRect picture;  // empty when the line has no picture
    int textLeft = 0;
};

// With margin m = 5 pixels at 96 dpi scaled to `dpi` and s = line height
// - 2m: the picture square (left + m, top + m, side s) and the text start
// (left + 2m + s with a picture, else left + m).
TProgramLineLayout ProgramLineLayout(const QRect& line, int dpi, bool hasPicture);

struct TProgramLineLook {
    QFont font;          // the list's font
    QColor background;   // the line's fill (highlight colour when selected)
    QColor text;         // normal text
    QColor selectedText; // highlight text colour
    QColor disabledText; // grey text
    bool selected = false;
    int dpi = 96;
};

// Fills the line and draws picture and caption; the caption is elided at
// the end when it does not fit. A picture that fails to load leaves its
// square empty.
void DrawProgramLine(QPainter& canvas, const QRect& line, const TProgramListItem& item, const TProgramLineLook& look);

}  // namespace korvane
