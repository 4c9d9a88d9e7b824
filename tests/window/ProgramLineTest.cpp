/*
 * Tests the drawing of one line in the program list. ProgramLineLayout turns a line rectangle, a
 * screen DPI and a picture flag into a square for the picture and the x where the text begins.
 * DrawProgramLine paints a TProgramListItem into a QPainter with the colours and font of a
 * TProgramLineLook. The drawing fixture paints into an off-screen image with antialiasing turned
 * off, so text pixels take exactly one look colour and can be gathered into a set.
 */
#include "window/uSetupProgramLine.h"

#include "tests/window/GuiApp.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(ProgramLine, Layout) {
    struct Case {
        std::string name;
        QRect line;
        int dpi;
        bool picture;
        QRect square;
        int textLeft;
    };
    // At 96 dpi a 30-pixel line gets a 20-pixel square 5 in from the left and top, and text at 5 +
    // 20 + 5 = 30. The 144 dpi case expects the square at 10 + 8 and text at 10 + 16 + 29 = 55. A
    // 10-pixel line gets no square but text at 10, not the 5 used when no picture is asked for.
    const std::vector<Case> cases = {
        {"96 dpi with picture", QRect(0, 40, 200, 30), 96, true, QRect(5, 45, 20, 20), 30},
        {"96 dpi without picture", QRect(0, 40, 200, 30), 96, false, QRect(), 5},
        {"144 dpi", QRect(10, 0, 200, 45), 144, true, QRect(18, 8, 29, 29), 10 + 16 + 29},  // m = 7.5 -> 8
        {"line too low for a picture", QRect(0, 0, 200, 10), 96, true, QRect(), 10},
    };
    for (const auto& c : cases) {
        // Tags every failure with the case name, because all cases share the loop's two EXPECT
        // lines.
        SCOPED_TRACE(c.name);
        const auto layout = ProgramLineLayout(c.line, c.dpi, c.picture);
        EXPECT_EQ(layout.picture, c.square);
        EXPECT_EQ(layout.textLeft, c.textLeft);
    }
}

class ProgramLineDrawing : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs a GUI application before fonts can be measured or drawn, so this runs before
        // any painting.
        EnsureGuiApplication();
        look_.font.setPixelSize(14);
        // The four colours are all different, so the one colour found in the text area shows which
        // state DrawProgramLine picked.
        look_.background = QColor(0xFF, 0xFF, 0xFF);
        look_.text = QColor(0, 0, 0);
        look_.selectedText = QColor(0, 0, 0xFF);
        look_.disabledText = QColor(0x80, 0x80, 0x80);
    }

    // The colours painted in the text area besides the background.
    std::set<QRgb> TextColours(const TProgramListItem& item) {
        QImage image(240, 30, QImage::Format_ARGB32);
        // Magenta rather than white, so the check below on the far corner proves DrawProgramLine
        // filled the whole line with the white background.
        image.fill(0xFFFF00FF);
        QPainter painter(&image);
        // Both switches are needed: antialiased glyph edges would blend into grey shades and add
        // extra colours to the set.
        painter.setRenderHint(QPainter::TextAntialiasing, false);
        look_.font.setStyleStrategy(QFont::NoAntialias);
        DrawProgramLine(painter, QRect(0, 0, 240, 30), item, look_);
        painter.end();
        EXPECT_EQ(image.pixel(239, 0), 0xFFFFFFFFu) << "the line is filled";
        std::set<QRgb> colours;
        for (int y = 0; y < 30; ++y) {
            // Starting at x = 30 skips the picture square at 5..25, so only text pixels differ
            // from the background.
            for (int x = 30; x < 240; ++x) {
                if (image.pixel(x, y) != 0xFFFFFFFFu) colours.insert(image.pixel(x, y));
            }
        }
        return colours;
    }

    TProgramLineLook look_;
};

// The item starts as not selected, so its text is black. Setting look_.selected turns it blue.
// Disabling the item then gives grey even though the look is still selected, so disabled wins over
// selected.
TEST_F(ProgramLineDrawing, TextColourFollowsState) {
    TProgramListItem item{"KorvaneBRD", "KorvaneBRD", "BRD", false, true};
    EXPECT_EQ(TextColours(item), (std::set<QRgb>{0xFF000000}));
    look_.selected = true;
    EXPECT_EQ(TextColours(item), (std::set<QRgb>{0xFF0000FF}));
    item.enabled = false;
    EXPECT_EQ(TextColours(item), (std::set<QRgb>{0xFF808080}));
}

TEST_F(ProgramLineDrawing, PictureInItsSquare) {
    QImage image(240, 30, QImage::Format_ARGB32);
    image.fill(0xFFFFFFFF);
    QPainter painter(&image);
    DrawProgramLine(painter, QRect(0, 0, 240, 30), {"KorvaneSRV", "KorvaneSRV", "SRV", false, false}, look_);
    painter.end();
    // (7, 15) lies inside the 20-pixel square at 96 dpi, and (2, 15) lies in the 5-pixel margin to
    // its left, which must keep the white fill.
    EXPECT_NE(image.pixel(7, 15), 0xFFFFFFFFu) << "the tile drawn in (5, 5, 20, 20)";
    EXPECT_EQ(image.pixel(2, 15), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace korvane
