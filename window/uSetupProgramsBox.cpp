/*
 * Shows the program list as a two-column, owner-drawn check list. The delegate paints each row
 * from the box's own TProgramList copy rather than from the QListWidget items, which hold only
 * captions. Clicks on the check square, double clicks and Space go through Toggle, which reports
 * the wished state through onCheck. Show then installs the new list, and while it does so
 * selection reports are held back.
 */
#include "window/uSetupProgramsBox.h"

#include "window/uSetupProgramLine.h"
#include "window/uSetupScale.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>

#include <algorithm>

namespace korvane {
namespace {

// The row height is scaled by the widget's dpi in sizeHint, while kCheckSide and the 6- and
// 4-pixel offsets stay in plain pixels.
constexpr int kLineHeight = 38;  // at 96 dpi
constexpr int kCheckSide = 18;

// A zero or negative logical dpi falls back to 96, so MulDiv never scales by a bad factor.
int Dpi(const QWidget* widget) { return widget->logicalDpiY() > 0 ? widget->logicalDpiY() : 96; }

// Paints rows and turns mouse input into toggles; the box owns it as its QObject parent.
class TProgramDelegate : public QStyledItemDelegate {
public:
    explicit TProgramDelegate(TSetupProgramsBox* box) : QStyledItemDelegate(box), FBox(box) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& items = FBox->Lines().items;
        // The list widget can briefly hold a row that FList lacks, so such rows are painted as
        // nothing.
        if (index.row() < 0 || static_cast<std::size_t>(index.row()) >= items.size()) return;
        const TProgramListItem& item = items[index.row()];
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        const QRect check = TSetupProgramsBox::CheckRect(option.rect);
        // The text part starts 4 pixels right of the check square and fills the rest of the row.
        const QRect line(check.right() + 4, option.rect.top(), option.rect.right() - check.right() - 4,
                         option.rect.height());
        // The whole row, check area included, is filled first; DrawProgramLine then refills only
        // its own part with the same colour.
        painter->fillRect(option.rect, selected ? palette.highlight() : palette.base());

        QStyleOptionButton box;
        box.rect = check;
        // A disabled item gets no State_Enabled, so the style draws its check mark greyed.
        box.state = (item.checked ? QStyle::State_On : QStyle::State_Off) |
                    (item.enabled ? QStyle::State_Enabled : QStyle::State_None);
        QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, FBox);

        TProgramLineLook look;
        look.font = option.font;
        look.background = selected ? palette.color(QPalette::Highlight) : palette.color(QPalette::Base);
        look.text = palette.color(QPalette::Text);
        look.selectedText = palette.color(QPalette::HighlightedText);
        look.disabledText = palette.color(QPalette::Disabled, QPalette::Text);
        look.selected = selected;
        look.dpi = Dpi(FBox);
        DrawProgramLine(*painter, line, item, look);
    }

    // Two columns: each line takes half of the list's width.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // Each row takes half the viewport width (at least 1), so with wrapping two rows fit side
        // by side; at 144 dpi the height is MulDiv(38, 144, 96).
        return {std::max(1, FBox->viewport()->width() / 2), MulDiv(kLineHeight, Dpi(FBox), 96)};
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The hit area is the check square grown by 4 pixels on every side, so a release just
            // off the box still toggles it.
            if (TSetupProgramsBox::CheckRect(option.rect).adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint())) {
                toggle(index.row());
                return true;
            }
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            // A double click anywhere on the row toggles it, not only on the square.
            toggle(index.row());
            return true;
        }
        // Returning false leaves every other event to the view, so single clicks still select the
        // row.
        return false;
    }

    // Set by the box to its own Toggle, so every tick request passes the same enabled checks.
    std::function<void(int)> toggle;

private:
    TSetupProgramsBox* FBox;
};

}  // namespace

TSetupProgramsBox::TSetupProgramsBox(QWidget* parent) : QListWidget(parent) {
    setObjectName("Programs");
    auto* delegate = new TProgramDelegate(this);
    // The delegate only knows the row; Toggle checks the row against FList.
    delegate->toggle = [this](int row) { Toggle(row); };
    setItemDelegate(delegate);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The lines run down the first column and on in the second, as in a
    // check list with two columns; the columns follow the list's width.
    setFlow(QListView::TopToBottom);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // FBinding is true only inside Show, so a selection changed by the program is not reported
    // back through onSelect.
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!FBinding && onSelect) onSelect(row);
    });
}

QRect TSetupProgramsBox::CheckRect(const QRect& line) {
    // The square is 6 pixels from the left and centred vertically; on a 38-pixel row its top is
    // top + 10.
    return {line.left() + 6, line.top() + (line.height() - kCheckSide) / 2, kCheckSide, kCheckSide};
}

void TSetupProgramsBox::Toggle(int index) {
    // A row of -1 (no current row on Space) or one past FList is ignored.
    if (index < 0 || static_cast<std::size_t>(index) >= FList.items.size()) return;
    // Neither a disabled list nor a disabled item can be toggled.
    if (!isEnabled() || !FList.items[index].enabled) return;
    // FList itself is left unchanged: the drawn tick follows only the list that a later Show
    // passes in.
    if (onCheck) onCheck(index, !FList.items[index].checked);
}

void TSetupProgramsBox::keyPressEvent(QKeyEvent* event) {
    // Space toggles the current row rather than passing it to the view's keyboard search.
    if (event->key() == Qt::Key_Space) {
        Toggle(currentRow());
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TSetupProgramsBox::resizeEvent(QResizeEvent* event) {
    QListWidget::resizeEvent(event);
    // A relayout is forced because the item width in sizeHint depends on the viewport width.
    doItemsLayout();  // the column width follows the new width
}

void TSetupProgramsBox::Show(const TProgramList& list, int selected) {
    FBinding = true;
    // Only captions are compared, so a change in checked or enabled keeps the rows and the current
    // selection.
    const bool sameLines = list.items.size() == FList.items.size() &&
                           std::equal(list.items.begin(), list.items.end(), FList.items.begin(),
                                      [](const TProgramListItem& a, const TProgramListItem& b) {
                                          return a.caption == b.caption;
                                      });
    FList = list;
    // A rebuild clears the rows, so the setCurrentRow below restores the wanted selection; a
    // selected value of -1 clears it.
    if (!sameLines) {
        clear();
        for (const auto& item : FList.items) addItem(QString::fromStdString(item.caption));
    }
    if (currentRow() != selected) setCurrentRow(selected);
    // The repaint is explicit because checked and enabled changes live only in FList, which the
    // view does not watch.
    viewport()->update();
    FBinding = false;
}

}  // namespace korvane
