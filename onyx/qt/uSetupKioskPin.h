#pragma once
// TKioskPinForm: the small dialog in which the operator sets the school's
// kiosk exit PIN. The PIN is read once by the caller and the edits cleared.
#include <QDialog>

#include <optional>
#include <string>

class QLabel;
class QLineEdit;

namespace korvane::onyx {

class TKioskPinForm : public QDialog {
public:
    explicit TKioskPinForm(QWidget* owner);
    ~TKioskPinForm() override;

    // The valid PIN on "OK", nothing on cancel; both edits are cleared.
    static std::optional<std::string> Execute(QWidget* owner);

    void SaveButtonClick();
    QLineEdit* Pin() const { return FPin; }
    QLineEdit* RepeatPin() const { return FRepeatPin; }
    QLabel* ErrorLabel() const { return FErrorLabel; }

private:
    QLineEdit* FPin = nullptr;
    QLineEdit* FRepeatPin = nullptr;
    QLabel* FErrorLabel = nullptr;
};

}  // namespace korvane::onyx
