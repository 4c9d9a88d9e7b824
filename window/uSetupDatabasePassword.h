#pragma once
// The dialog that asks for the school database's current root password when
// a worker reports that the stored one no longer works.
#include "common/SecretText.h"

#include <QDialog>

#include <string>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane {

// The confirm button is enabled exactly when the password is not empty (it is not trimmed).
bool DatabasePasswordComplete(std::string_view password);

class TSetupDatabasePassword : public QDialog {
public:
    TSetupDatabasePassword(QWidget* parent, const std::string& message);

    // Shows the dialog modally; the password with "OK", else empty.
    static SecretText Execute(QWidget* parent, const std::string& message);

    QLineEdit* Password() const { return FPassword; }
    QPushButton* ConfirmButton() const { return FConfirm; }
    QLabel* Explanation() const { return FExplanation; }

private:
    void PasswordChange();

    QLabel* FExplanation = nullptr;
    QLineEdit* FPassword = nullptr;
    QPushButton* FConfirm = nullptr;
};

}  // namespace korvane
