/*
 * Paints the referenced map antialiased over the widget's whole rect, preferring 300 x 430, the
 * map's design grid; the map must outlive the box.
 */
#include "window/uSetupMapBox.h"

#include "window/uSetupMap.h"

#include <QPainter>

namespace korvane {

TSetupMapBox::TSetupMapBox(const TSetupMap& map, QWidget* parent) : QWidget(parent), FMap(map) {
    setObjectName("SystemMap");
}

QSize TSetupMapBox::sizeHint() const { return {300, 430}; }

void TSetupMapBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    FMap.Draw(painter, rect());
}

}  // namespace korvane
