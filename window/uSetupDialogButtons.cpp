/*
 * Builds the dialogs' shared button row: both buttons get the same padding, the confirming one
 * becomes the default button, and a stretch pushes the pair to the right edge.
 */
#include "window/uSetupDialogButtons.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace korvane {

QHBoxLayout* DialogButtonRow(QPushButton* cancel, QPushButton* confirm) {
    for (QPushButton* button : {cancel, confirm}) button->setStyleSheet("padding: 6px 16px;");
    confirm->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(confirm);
    return row;
}

}  // namespace korvane
