/*
 * Turns a restore point (JSON with id, date, version and programs) into a modal dialog and then
 * into a compact JSON restore request. TRestoreChoice holds the state: LoadPoint fills the id, the
 * local date and one checked line per program. The dialog builds one checkable list item per line
 * in the same order, copies the check states back on every change, and enables the restore button
 * only while one line is checked. Execute runs the dialog and, when it is accepted, asks Selection
 * for the request, passing whether the confirmed database button closed it.
 */
#include "window/uSetupRestore.h"

#include "window/uSetupComponents.h"
#include "window/uSetupDialogButtons.h"

#include "common/Errors.h"
#include "common/Regex.h"

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace korvane {
namespace {

// Passes an explicit length, so the view does not need a terminating null.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so January and February belong to the previous year and a leap
    // day falls at the end of it.
    y -= m <= 2;
    // An era is 400 years, or 146097 days; subtracting 399 makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March 1 gives 0, and January 1 (m=1) gives 1532/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count so that 1970-01-01 gives 0: y=1969, era 4, yoe 369, doe 135080, and 584388
    // + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days inside the era before dividing by 365, giving a year of era from 0 to
    // 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Adds back the year that was taken away for January and February.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

// Returns date unchanged when it does not match, or when the month, day, hour or minute is out of
// range. Seconds and fractions are matched but dropped.
std::string RestorePointDate(const std::string& date, std::chrono::minutes localOffset) {
    // Static, so the pattern is compiled once. Groups: 1–5 are the date and time, 6 the seconds, 7
    // the zone ("Z" or the whole offset), and 8–10 the sign, hours and minutes of the offset.
    static const Regex iso(
        R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.[0-9]+)?)?(Z|([+-])([0-9]{2}):([0-9]{2}))$)");
    const auto groups = iso.Search(date);
    if (!groups) return date;
    // Each group used here holds digits only, so stoi always gets a number.
    const auto number = [&](std::size_t i) { return std::stoi(std::string((*groups)[i])); };
    const int month = number(2), day = number(3), hour = number(4), minute = number(5);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return date;
    std::int64_t minutes = DaysFromCivil(number(1), static_cast<unsigned>(month), static_cast<unsigned>(day)) * 1440 +
                           hour * 60 + minute;
    if ((*groups)[7] != "Z") {
        const int offset = number(9) * 60 + number(10);
        // "+01:00" is one hour ahead of UTC, so 60 minutes are subtracted.
        minutes += (*groups)[8] == "+" ? -offset : offset;  // to UTC
    }
    // For example, 2026-12-13T23:05+00:00 with an offset of 60 minutes gives 23:05 + 60 = 00:05 on
    // the next day.
    minutes += localOffset.count();
    // Rounds down, so minutes before 1970 keep rest in 0..1439: -1 gives day -1 and rest 1439,
    // which is 1969-12-31 23:59.
    std::int64_t days = minutes >= 0 ? minutes / 1440 : (minutes - 1439) / 1440;
    const std::int64_t rest = minutes - days * 1440;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    // Large enough for the widest 64-bit year.
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 60), static_cast<int>(rest % 60));
    return text;
}

// Clears the lines first so that a second load does not append to them. at() throws when a member
// is missing; a missing or non-integer build is shown as build 0. Every line starts checked.
void TRestoreChoice::LoadPoint(const Json& point, std::chrono::minutes localOffset) {
    FLines.clear();
    FId = point.at("id").get<std::string>();
    FDate = RestorePointDate(point.at("date").get<std::string>(), localOffset);
    FPointLine = "Sprawdzony punkt: " + FDate + " · wersja " + point.at("version").get<std::string>();
    for (const Json& program : point.at("programs")) {
        const std::string component = program.at("component").get<std::string>();
        const auto build = program.find("build");
        const long long number = build != program.end() && build->is_number_integer() ? build->get<long long>() : 0;
        FLines.push_back({component,
                          ProgramDisplayName(component) + " · " + program.at("version").get<std::string>() +
                              " · build " + std::to_string(number),
                          true});
    }
}

// False when the point has no programs.
bool TRestoreChoice::RestoreEnabled() const {
    return std::any_of(FLines.begin(), FLines.end(), [](const Line& line) { return line.checked; });
}

std::string TRestoreChoice::DatabaseQuestion() const {
    return "Odtworzyć bazę szkoły z " + FDate +
           "?\r\n\r\nZapisy powstałe po tej dacie zostaną zastąpione stanem z kopii. SETUP najpierw zatrzyma pracę "
           "szkoły i zabezpieczy obecną bazę.\r\n\r\nTa operacja przywróci również cały zgodny zestaw programów. "
           "Kontynuować?";
}

// With database set, every line goes into the request whatever its check state, so it throws only
// when the point has no programs.
std::string TRestoreChoice::Selection(bool database) const {
    Json components = Json::array();
    for (const Line& line : FLines) {
        if (database || line.checked) components.push_back(line.component);
    }
    if (components.empty()) throw SetupError("Wybierz przynajmniej jeden program.");
    Json request = Json::object();
    request["id"] = FId;
    request["database"] = database;
    request["components"] = components;
    if (database) request["confirmed_data_loss"] = true;
    return WriteJson(request);
}

// The choice is loaded before the widgets because the list items are made from its lines in order.
// ProgramsClickCheck relies on item i matching line i.
TSetupRestore::TSetupRestore(QWidget* parent, const Json& point, std::chrono::minutes localOffset) : QDialog(parent) {
    FChoice.LoadPoint(point, localOffset);
    QFont font("Segoe UI");
    font.setPixelSize(16);
    setFont(font);
    setWindowTitle(Q("Przywróć sprawdzoną wersję"));
    setFixedSize(650, 460);

    FPointLabel = new QLabel(Q(FChoice.PointLine()), this);
    QFont bold = font;
    bold.setBold(true);
    FPointLabel->setFont(bold);
    FPointLabel->setWordWrap(true);
    auto* explanation = new QLabel(Q("Zaznacz programy. Aktualne dane szkoły zostaną zachowane. SETUP sprawdzi "
                                     "zgodność z serwerem i bazą przed przywróceniem."),
                                   this);
    explanation->setWordWrap(true);
    FPrograms = new QListWidget(this);
    for (const auto& line : FChoice.Lines()) {
        auto* item = new QListWidgetItem(Q(line.text), FPrograms);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(line.checked ? Qt::Checked : Qt::Unchecked);
        item->setSizeHint(QSize(0, 24));
    }
    FRestore = new QPushButton(Q("Przywróć programy — zachowaj aktualne dane"), this);
    FRestore->setDefault(true);
    auto* cancel = new QPushButton(Q("Anuluj"), this);
    FDatabase = new QPushButton(Q("Osobna operacja: odtwórz również bazę z tej kopii…"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(FPointLabel);
    layout->addWidget(explanation);
    layout->addWidget(FPrograms, 1);
    layout->addWidget(FDatabase);
    layout->addLayout(DialogButtonRow(cancel, FRestore));

    // A Yes/No warning with No as the default. The member can be replaced, and an empty one counts
    // as No.
    askDatabase = [this](const std::string& question) {
        return QMessageBox::warning(this, windowTitle(), Q(question), QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No) == QMessageBox::Yes;
    };
    connect(FPrograms, &QListWidget::itemChanged, this, [this] { ProgramsClickCheck(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(FRestore, &QPushButton::clicked, this, &QDialog::accept);
    connect(FDatabase, &QPushButton::clicked, this, [this] { DatabaseButtonClick(); });
    // Sets the restore button's state at the start, so a point with no programs opens with the
    // button disabled.
    ProgramsClickCheck();
}

// Copies check states by index, up to the shorter of the list and the lines.
void TSetupRestore::ProgramsClickCheck() {
    auto& lines = FChoice.Lines();
    for (int i = 0; i < FPrograms->count() && i < static_cast<int>(lines.size()); ++i) {
        lines[static_cast<std::size_t>(i)].checked = FPrograms->item(i)->checkState() == Qt::Checked;
    }
    FRestore->setEnabled(FChoice.RestoreEnabled());
}

void TSetupRestore::DatabaseButtonClick() {
    if (!askDatabase || !askDatabase(FChoice.DatabaseQuestion())) return;
    FDatabaseChosen = true;
    accept();
}

// Selection throws SetupError when the database choice is accepted for a point with no programs.
std::optional<std::string> TSetupRestore::Execute(QWidget* parent, const Json& point, std::chrono::minutes localOffset) {
    TSetupRestore dialog(parent, point, localOffset);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.FChoice.Selection(dialog.FDatabaseChosen);
}

}  // namespace korvane
