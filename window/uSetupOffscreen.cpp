/*
 * Grabs the given widget, or the form when none is given, into folder/name.png and records the
 * path; the form's Bind runs and pending events are processed before the grab.
 */
#include "window/uSetupOffscreen.h"

#include "common/Errors.h"
#include "window/uSetupMain.h"

#include <QApplication>
#include <QPixmap>

namespace korvane {

void TScreenshotWriter::Shot(const std::string& name, QWidget* widget) {
    QWidget* target = widget ? widget : form;
    if (form) form->Bind();
    QApplication::processEvents();
    const std::filesystem::path file = folder / (name + ".png");
    if (!target->grab().save(QString::fromStdString(file.string()), "PNG")) {
        throw SetupError("Nie udało się zapisać zrzutu okna: " + file.string());
    }
    files.push_back(file);
}

}  // namespace korvane
