/*
 * Lays out and paints one program line. ProgramLineLayout derives the picture square and the text
 * start from the line's height and the dpi. DrawProgramLine fills the background, draws the
 * picture by item id, and then draws the caption, elided to fit, in a colour chosen from the
 * enabled and selected flags.
 */
#include "window/uSetupProgramLine.h"

#include "window/uKorvaneProgramImages.h"
#include "window/uSetupScale.h"

#include <QFontMetrics>
#include <QPainter>
#include <QString>

#include <algorithm>

namespace korvane {

TProgramLineLayout ProgramLineLayout(const QRect& line, int dpi, bool hasPicture) {
    // At 192 dpi m is 10; a 38-pixel line then gives side 38 - 20 = 18 and a text start of left +
    // 20 + 18 = left + 38.
    const int margin = MulDiv(5, dpi, 96);
    TProgramLineLayout layout;
    layout.textLeft = line.left() + margin;
    // Without a picture the caption starts one margin in and picture stays empty.
    if (!hasPicture) return layout;
    const int side = line.height() - 2 * margin;
    if (side > 0) layout.picture = QRect(line.left() + margin, line.top() + margin, side, side);
    // A line shorter than two margins gets no square (side <= 0), but the text still starts two
    // margins in.
    layout.textLeft = line.left() + 2 * margin + std::max(side, 0);
    return layout;
}

void DrawProgramLine(QPainter& canvas, const QRect& line, const TProgramListItem& item, const TProgramLineLook& look) {
    // The save/restore pair keeps this line's font and pen from leaking into the delegate's later
    // drawing.
    canvas.save();
    canvas.fillRect(line, look.background);
    const auto layout = ProgramLineLayout(line, look.dpi, !item.pictureCode.empty());
    // The picture is drawn only when the item has a picture code and the square is non-empty.
    if (!layout.picture.isEmpty()) DrawProgramPicture(canvas, layout.picture, item.id);

    canvas.setFont(look.font);
    // A disabled line reads as disabled even when selected.
    canvas.setPen(!item.enabled ? look.disabledText : (look.selected ? look.selectedText : look.text));
    // The text area runs from the text start to the line's bottom-right, so its width can be zero
    // or negative on a narrow line, and the caption is then skipped.
    const QRect textArea(QPoint(layout.textLeft, line.top()), line.bottomRight());
    if (textArea.width() > 0) {
        const QString caption = QString::fromStdString(item.caption);
        const QString shown = QFontMetrics(look.font).elidedText(caption, Qt::ElideRight, textArea.width());
        canvas.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    canvas.restore();
}

}  // namespace korvane
