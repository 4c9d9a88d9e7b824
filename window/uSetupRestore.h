#pragma once
// The restore dialog: what to take back from the school's return point. The
// ordinary choice restores the checked programs and keeps the school's data;
// the separate, confirmed choice also restores the database from the point
// (and with it every program of the point). The dialog only builds the
// request; the window hands it to the restore operation.
#include "common/Json.h"

#include <QDialog>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace korvane {

// The dialog's state and rules, without a display.
class TRestoreChoice {
public:
    struct Line {
        std::string component;
        std::string text;  // display name · version · build N
        bool checked = true;
    };

    // LoadPoint: the point's id, its date as shown (local time
    // "yyyy-mm-dd hh:nn" when it is an ISO 8601 timestamp; localOffset: the
    // local time minus UTC), the point line and one checked line per program.
    // A missing member throws (the point is the worker's answer).
    void LoadPoint(const Json& point, std::chrono::minutes localOffset);

    const std::string& PointLine() const { return FPointLine; }
    const std::string& Date() const { return FDate; }
    std::vector<Line>& Lines() { return FLines; }
    const std::vector<Line>& Lines() const { return FLines; }
    // The restore button: at least one line checked.
    bool RestoreEnabled() const;
    // The question before the database is restored too.
    std::string DatabaseQuestion() const;
    // The request: {id, database, components[, confirmed_data_loss: true]}
    // as compact JSON; every program with the database, else the checked ones
    // in list order. Throws SetupError when there is none.
    std::string Selection(bool database) const;

private:
    std::string FId;
    std::string FDate;
    std::string FPointLine;
    std::vector<Line> FLines;
};

// "2026-12-13T23:05:07.1234567+00:00" as local "2026-12-14 00:05" for an
// offset of one hour; anything else unchanged.
std::string RestorePointDate(const std::string& date, std::chrono::minutes localOffset);

class TSetupRestore : public QDialog {
public:
    TSetupRestore(QWidget* parent, const Json& point, std::chrono::minutes localOffset);

    // Shows the dialog modally; the request when it closed with the restore
    // or the confirmed database choice, nothing on Cancel or No.
    static std::optional<std::string> Execute(QWidget* parent, const Json& point, std::chrono::minutes localOffset);

    TRestoreChoice& Choice() { return FChoice; }
    QListWidget* Programs() const { return FPrograms; }
    QPushButton* RestoreButton() const { return FRestore; }
    QPushButton* DatabaseButton() const { return FDatabase; }
    QLabel* PointLabel() const { return FPointLabel; }
    bool DatabaseChosen() const { return FDatabaseChosen; }
    // Asks the database question; tests answer it.
    std::function<bool(const std::string& question)> askDatabase;

private:
    void ProgramsClickCheck();
    void DatabaseButtonClick();

    TRestoreChoice FChoice;
    QLabel* FPointLabel = nullptr;
    QListWidget* FPrograms = nullptr;
    QPushButton* FRestore = nullptr;
    QPushButton* FDatabase = nullptr;
    bool FDatabaseChosen = false;
};

}  // namespace korvane
