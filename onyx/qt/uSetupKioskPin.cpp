/*
 * Builds and runs the modal dialog that asks for the school's kiosk exit PIN twice. The two masked
 * edits accept only digits, at most 12. Pressing save checks the first edit with IsValidKioskPin
 * and then compares it with the repeat; on either failure it writes the reason into the error
 * label and leaves the dialog open. Execute runs the dialog, copies the PIN out only when the
 * dialog was accepted, and clears both edits. The destructor overwrites and empties the edits
 * again when the form goes.
 */
#include "onyx/qt/uSetupKioskPin.h"

#include "onyx/uKioskPin.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace korvane::onyx {

namespace {

// Converts with the view's explicit length, so views that are not null-terminated convert
// correctly.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLineEdit* PinEdit(QWidget* parent, const char* name, std::string_view hint) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMaxLength(12);
    edit->setEchoMode(QLineEdit::Password);
    // The pattern allows zero digits so that an empty or partly typed edit stays acceptable while
    // typing. The 4-digit minimum is checked only on save.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,12}"), edit));
    edit->setPlaceholderText(Q(hint));
    return edit;
}

// Overwrites the edit's text before it is emptied.
void Wipe(QLineEdit* edit) {
    // A 6-digit entry becomes six '0' characters, and then clear() empties the edit.
    edit->setText(QString(edit->text().size(), QChar('0')));
    edit->clear();
}

}  // namespace

TKioskPinForm::TKioskPinForm(QWidget* owner) : QDialog(owner) {
    setObjectName("TKioskPinForm");
    setWindowTitle(Q("Szkolny PIN wyjścia z kiosku"));
    QFont font("Segoe UI");
    font.setPixelSize(16);
    setFont(font);
    auto* layout = new QVBoxLayout(this);
    auto* explanation = new QLabel(
        Q("Jeden PIN dla wszystkich tabletów szkoły. Działa bez serwera, niezależnie od ucznia. Po zmianie tablet "
          "offline używa poprzedniego PIN-u do następnego połączenia ze szkołą. Zapamiętaj PIN — nie pokazujemy go "
          "ponownie."),
        this);
    explanation->setObjectName("Explanation");
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    FPin = PinEdit(this, "Pin", "Nowy PIN: 4–12 cyfr");
    FRepeatPin = PinEdit(this, "RepeatPin", "Powtórz nowy PIN");
    layout->addWidget(FPin);
    layout->addWidget(FRepeatPin);
    FErrorLabel = new QLabel(this);
    FErrorLabel->setObjectName("ErrorLabel");
    FErrorLabel->setStyleSheet("color: #800000;");
    layout->addWidget(FErrorLabel);
    auto* buttons = new QHBoxLayout;
    auto* save = new QPushButton(Q("Zapisz PIN szkoły"), this);
    save->setObjectName("SaveButton");
    save->setDefault(true);
    auto* cancel = new QPushButton(Q("Anuluj"), this);
    cancel->setObjectName("CancelButton");
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // The lambda captures this. Because this is also the connection's context, the connection ends
    // when the dialog is destroyed.
    connect(save, &QPushButton::clicked, this, [this] { SaveButtonClick(); });
    // Cancel rejects the dialog, so Execute returns no PIN.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setFixedWidth(460);
}

// This also runs after Execute has already cleared both edits; Wipe on an empty edit only sets an
// empty text.
TKioskPinForm::~TKioskPinForm() {
    Wipe(FPin);
    Wipe(FRepeatPin);
}

void TKioskPinForm::SaveButtonClick() {
    FErrorLabel->clear();
    const std::string pin = FPin->text().toStdString();
    // The format is checked first, so a 3-digit PIN gets the digit-count message even when the
    // repeat differs. Returning setText's void result ends the handler without reaching accept().
    if (!IsValidKioskPin(pin)) return FErrorLabel->setText(Q("Wpisz od 4 do 12 cyfr."));
    // Both edits hold digits only, so a plain text comparison is enough.
    if (FPin->text() != FRepeatPin->text()) return FErrorLabel->setText(Q("Wpisane PIN-y różnią się."));
    accept();
}

// exec() blocks in its own event loop. The PIN leaves the form only on Accepted; cancel or closing
// the window yields nullopt.
std::optional<std::string> TKioskPinForm::Execute(QWidget* owner) {
    TKioskPinForm form(owner);
    std::optional<std::string> pin;
    if (form.exec() == QDialog::Accepted) pin = form.FPin->text().toStdString();
    form.FPin->clear();
    form.FRepeatPin->clear();
    return pin;
}

}  // namespace korvane::onyx
