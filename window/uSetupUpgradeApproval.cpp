/*
 * Builds the approval dialog shown before a school update or a restore, and turns what is entered
 * into the credentials JSON. UpgradeApprovalForm chooses the texts from the credentials JSON and
 * the restore flag. The constructor lays out the widgets and keeps the confirm button in step with
 * both fields through CredentialsChange and ApprovalComplete. Execute shows the dialog modally;
 * only on accept does it replace the caller's credentials with the result of
 * ApprovedAuthentication. The password field is cleared on both outcomes before the dialog is
 * destroyed.
 */
#include "window/uSetupUpgradeApproval.h"

#include "window/uSetupDialogButtons.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Utf.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvane {
namespace {

// Maximum character counts for the two edits, enforced by QLineEdit::setMaxLength.
constexpr int kRspoLimit = 30;
constexpr int kPasswordLimit = 1024;

// Passes the size explicitly, so a string_view that is not null-terminated converts correctly.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Unparsable or non-object credentials keep the defaults. The restore branch runs after the
// installed branch, so restore's caption, explanation and confirm text win. The read-only RSPO and
// its label from installed mode still stay in effect.
TUpgradeApprovalForm UpgradeApprovalForm(std::string_view authentication, bool restore) {
    TUpgradeApprovalForm form{
        "Aktualizacja szkoły",
        "Aktualizacja obejmuje serwer i bazę całej szkoły. Podaj hasło konta szkoły albo hasło serwisowe QXV. "
        "Hasła dyrektora nie zmieniamy.",
        "Login szkoły (RSPO)", "Potwierdź i rozpocznij aktualizację", false};
    // Only a JSON object whose "mode" is exactly "installed" switches to the read-only,
    // new-version form.
    if (auto auth = TryParseJson(authentication); auth && auth->is_object() && JsonString(*auth, "mode") == "installed") {
        form.caption = "Nowa wersja KORVANE " + JsonString(*auth, "target_version");
        form.rspoReadOnly = true;
        form.rspoLabel = "Szkoła (RSPO)";
        form.explanation =
            "Przejście na nową wersję wymaga hasła administratora serwera szkolnego — dotychczasowego hasła "
            "szkoły lub serwisowego QXV.";
    }
    if (restore) {
        form.caption = "Potwierdź przywracanie";
        form.explanation =
            "Potwierdź przywracanie hasłem szkoły lub serwisowym QXV. Dane zostaną cofnięte tylko wtedy, gdy "
            "osobno wybrano i potwierdzono odtworzenie bazy.";
        form.confirm = "Potwierdź i rozpocznij przywracanie";
    }
    return form;
}

bool ApprovalComplete(std::string_view rspo, std::string_view password) {
    // Only the RSPO is trimmed. "  " as RSPO fails, while a password of spaces counts as given.
    return !Trim(rspo).empty() && !password.empty();
}

// Rechecks completeness, so a direct call cannot skip the dialog's rule. If parsing fails, auth
// keeps its default value, and the object check below then throws.
SecretText ApprovedAuthentication(std::string_view authentication, std::string_view rspo, std::string_view password) {
    if (!ApprovalComplete(rspo, password)) throw SetupError("Podaj RSPO oraz hasło szkoły lub hasło serwisowe QXV.");
    WipedJson auth;
    if (auto parsed = TryParseJson(authentication)) auth.value = std::move(*parsed);
    if (!auth.value.is_object()) throw SetupError("Brak logowania do instalatora.");
    // Any earlier school_upgrade entry is dropped entirely before the new one is written.
    auth.value.erase("school_upgrade");
    auth.value["school_upgrade"] = {{"rspo", std::string(Trim(rspo))}};
    SetJsonSecret(auth.value["school_upgrade"], "password", password);
    return SecretText(WriteJson(auth.value));
}

TSetupUpgradeApproval::TSetupUpgradeApproval(QWidget* parent, const std::string& schoolName,
                                             const std::string& schoolRspo, std::string_view authentication,
                                             bool restore)
    : QDialog(parent) {
    // Computed once; later changes to the credentials do not alter an open dialog.
    const TUpgradeApprovalForm form = UpgradeApprovalForm(authentication, restore);
    QFont font("Segoe UI");
    font.setPixelSize(16);
    setFont(font);
    setWindowTitle(Q(form.caption));
    setFixedSize(560, 340);

    FExplanation = new QLabel(Q(form.explanation), this);
    FExplanation->setWordWrap(true);
    auto* schoolLabel = new QLabel(Q("Aktualizowana szkoła"), this);
    auto* name = new QLabel(Q(schoolName), this);
    QFont bold = font;
    bold.setBold(true);
    name->setFont(bold);
    name->setWordWrap(true);
    FRspoLabel = new QLabel(Q(form.rspoLabel), this);
    auto* passwordLabel = new QLabel(Q("Hasło szkoły lub serwisowe QXV"), this);
    FRspo = new QLineEdit(Q(schoolRspo), this);
    FRspo->setMaxLength(kRspoLimit);
    if (form.rspoReadOnly) {
        FRspo->setReadOnly(true);
        FRspo->setFocusPolicy(Qt::ClickFocus);  // skipped by the tab key
    }
    FPassword = new QLineEdit(this);
    FPassword->setMaxLength(kPasswordLimit);
    FPassword->setEchoMode(QLineEdit::Password);
    auto* cancel = new QPushButton(Q("Anuluj"), this);
    FConfirm = new QPushButton(Q(form.confirm), this);
    // Starts disabled; the CredentialsChange call at the end of the constructor sets the real
    // state.
    FConfirm->setEnabled(false);

    auto* grid = new QGridLayout;
    grid->addWidget(FRspoLabel, 0, 0);
    grid->addWidget(FRspo, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(FPassword, 1, 1);
    auto* buttons = DialogButtonRow(cancel, FConfirm);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(FExplanation);
    layout->addWidget(schoolLabel);
    layout->addWidget(name);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addLayout(buttons);

    connect(FRspo, &QLineEdit::textChanged, this, [this] { CredentialsChange(); });
    connect(FPassword, &QLineEdit::textChanged, this, [this] { CredentialsChange(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(FConfirm, &QPushButton::clicked, this, &QDialog::accept);
    // Evaluates the prefilled RSPO once. With the password still empty, the button stays disabled.
    CredentialsChange();
    FPassword->setFocus();
}

void TSetupUpgradeApproval::CredentialsChange() {
    // Runs on every keystroke in either field, so the button tracks both fields exactly.
    FConfirm->setEnabled(ApprovalComplete(FRspo->text().toStdString(), FPassword->text().toStdString()));
}

bool TSetupUpgradeApproval::Execute(QWidget* parent, const std::string& schoolName, const std::string& schoolRspo,
                                    SecretText& authentication, bool restore) {
    TSetupUpgradeApproval dialog(parent, schoolName, schoolRspo, authentication.View(), restore);
    bool approved = false;
    if (dialog.exec() == QDialog::Accepted) {
        // If ApprovedAuthentication throws SetupError, the exception leaves Execute and
        // authentication is not replaced.
        const SecretText password(dialog.FPassword->text().toStdString());
        authentication =
            ApprovedAuthentication(authentication.View(), dialog.FRspo->text().toStdString(), password.View());
        approved = true;
    }
    dialog.FPassword->clear();
    return approved;
}

}  // namespace korvane
