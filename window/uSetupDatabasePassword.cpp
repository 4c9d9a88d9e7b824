/*
 * Asks for the school database's root password in a modal dialog that offers the confirm button
 * only once the field holds text. Execute builds the dialog, runs it, wraps the typed text in a
 * SecretText when it is accepted, and clears the field on every path before the dialog is
 * destroyed.
 */
#include "window/uSetupDatabasePassword.h"

#include "window/uSetupDialogButtons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvane {
namespace {

constexpr int kPasswordLimit = 1024;

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

bool DatabasePasswordComplete(std::string_view password) { return !password.empty(); }

TSetupDatabasePassword::TSetupDatabasePassword(QWidget* parent, const std::string& message) : QDialog(parent) {
    QFont font("Segoe UI");
    font.setPixelSize(16);
    setFont(font);
    setWindowTitle(Q("Dostęp do szkolnej bazy"));
    setFixedSize(560, 268);
    FExplanation = new QLabel(Q(message), this);
    FExplanation->setWordWrap(true);
    FPassword = new QLineEdit(this);
    FPassword->setMaxLength(kPasswordLimit);
    FPassword->setEchoMode(QLineEdit::Password);
    auto* cancel = new QPushButton(Q("Anuluj"), this);
    FConfirm = new QPushButton(Q("Sprawdź hasło i kontynuuj"), this);
    // Starts disabled because the field starts empty and textChanged has not fired yet.
    FConfirm->setEnabled(false);
    auto* buttons = DialogButtonRow(cancel, FConfirm);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(FExplanation);
    layout->addWidget(FPassword);
    layout->addStretch();
    layout->addLayout(buttons);
    // Re-checks completeness on each edit, so deleting the last character disables confirm again.
    connect(FPassword, &QLineEdit::textChanged, this, [this] { PasswordChange(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(FConfirm, &QPushButton::clicked, this, &QDialog::accept);
    FPassword->setFocus();
}

void TSetupDatabasePassword::PasswordChange() {
    FConfirm->setEnabled(DatabasePasswordComplete(FPassword->text().toStdString()));
}

SecretText TSetupDatabasePassword::Execute(QWidget* parent, const std::string& message) {
    TSetupDatabasePassword dialog(parent, message);
    SecretText password;
    // Cancel or closing the window leaves the default, empty SecretText.
    if (dialog.exec() == QDialog::Accepted) password = SecretText(dialog.FPassword->text().toStdString());
    // Runs whether or not the dialog was accepted, so the typed text does not stay in the field.
    dialog.FPassword->clear();
    return password;
}

}  // namespace korvane
