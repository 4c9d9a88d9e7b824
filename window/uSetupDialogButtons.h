#pragma once
// The button row shared by the setup window's dialogs: right-aligned,
// cancel first, the confirming button last and default.
class QHBoxLayout;
class QPushButton;

namespace korvane {

QHBoxLayout* DialogButtonRow(QPushButton* cancel, QPushButton* confirm);

}  // namespace korvane
