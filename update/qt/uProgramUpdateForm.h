#pragma once
// TProgramUpdateForm: the small window an installed program opens when it
// asks for its own update. It only starts the work and applies its result;
// the rules live in update/uProgramUpdate.h.
#include "update/uProgramUpdate.h"

#include <QWidget>

#include <string>
#include <vector>

class QLabel;

namespace korvane::update {

class TProgramUpdateForm : public QWidget {
public:
    explicit TProgramUpdateForm(std::vector<std::string> args);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormShow();
    void ApplyResult(const TProgramUpdateResult& result);

    std::vector<std::string> FArgs;
    QLabel* Status = nullptr;
    bool Started = false;
    bool Finished = false;
};

// The window run mode: args without the program path. Exit code 0.
int RunProgramUpdateWindow(const std::vector<std::string>& args);

}  // namespace korvane::update
