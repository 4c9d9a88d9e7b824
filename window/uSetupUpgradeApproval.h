#pragma once
// The approval dialog before a school update or a restore: the school
// account's RSPO and password (or the QXV service password), added to the
// credentials JSON as `school_upgrade`.
#include "common/SecretText.h"

#include <QDialog>

#include <string>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane {

// What the dialog shows for a credentials JSON and the restore flag.
struct TUpgradeApprovalForm {
    std::string caption;
    std::string explanation;
    std::string rspoLabel;
    std::string confirm;
    bool rspoReadOnly = false;  // an update run on the school server itself
};
TUpgradeApprovalForm UpgradeApprovalForm(std::string_view authentication, bool restore);

// The confirm button is enabled exactly when both are given (RSPO trimmed).
bool ApprovalComplete(std::string_view rspo, std::string_view password);

// The credentials JSON with `school_upgrade` = {rspo (trimmed), password}
// as its last member. Throws SetupError when the approval is incomplete or
// the credentials are no JSON object.
SecretText ApprovedAuthentication(std::string_view authentication, std::string_view rspo, std::string_view password);

class TSetupUpgradeApproval : public QDialog {
public:
    TSetupUpgradeApproval(QWidget* parent, const std::string& schoolName, const std::string& schoolRspo,
                          std::string_view authentication, bool restore);

    // Shows the dialog modally; with "OK" replaces `authentication` and
    // returns true, else leaves it unchanged.
    static bool Execute(QWidget* parent, const std::string& schoolName, const std::string& schoolRspo,
                        SecretText& authentication, bool restore);

    QLineEdit* Rspo() const { return FRspo; }
    QLineEdit* Password() const { return FPassword; }
    QPushButton* ConfirmButton() const { return FConfirm; }
    QLabel* Explanation() const { return FExplanation; }
    QLabel* RspoLabel() const { return FRspoLabel; }

private:
    void CredentialsChange();

    QLabel* FExplanation = nullptr;
    QLabel* FRspoLabel = nullptr;
    QLineEdit* FRspo = nullptr;
    QLineEdit* FPassword = nullptr;
    QPushButton* FConfirm = nullptr;
};

}  // namespace korvane
