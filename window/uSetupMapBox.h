#pragma once
// The paint box of the left column: draws the installation map.
#include <QWidget>

namespace korvane {

class TSetupMap;

class TSetupMapBox : public QWidget {
public:
    TSetupMapBox(const TSetupMap& map, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const TSetupMap& FMap;
};

}  // namespace korvane
