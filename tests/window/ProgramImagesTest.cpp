/*
 * Tests the program pictures built into the code. kProgramPictureCodes lists the codes and
 * ProgramPictureData gives each code's PNG bytes, or empty bytes for an unknown code, which
 * DecodePng turns into images. ProgramPicture returns a cached QImage pointer looked up by program
 * id, and DrawProgramPicture paints that picture into a rectangle. The drawing tests call
 * EnsureGuiApplication first so that QPainter can work without a display.
 */
#include "window/uKorvaneProgramImages.h"

#include "tests/window/GuiApp.h"
#include "window/uKorvanePng.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Each picture must be 256 × 256 and under 16 KiB, with a transparent corner and an opaque tile at
// (20, 128). Collecting the tile colours in a set and comparing its size with the code count
// proves no two pictures share a colour.
TEST(ProgramImages, EveryShippedPictureDecodes) {
    std::set<QRgb> centreColours;
    for (const auto code : kProgramPictureCodes) {
        SCOPED_TRACE(std::string(code));
        const auto data = ProgramPictureData(code);
        ASSERT_FALSE(data.empty());
        EXPECT_LT(data.size(), 16u * 1024) << "pictures stay small";
        const QImage image = DecodePng(data);
        ASSERT_EQ(image.width(), 256);
        ASSERT_EQ(image.height(), 256);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "transparent corner";
        EXPECT_EQ(qAlpha(image.pixel(20, 128)), 255) << "opaque tile";
        centreColours.insert(image.pixel(20, 128));
    }
    EXPECT_EQ(centreColours.size(), std::size(kProgramPictureCodes)) << "each program has its own colour";
    EXPECT_TRUE(ProgramPictureData("XYZ").empty());
}

// Repeated calls return the same pointer, so the image is decoded once and kept. KorvaneADM
// resolves to the same object as KorvaneTCR, and an unknown id yields nullptr, not an empty image.
TEST(ProgramImages, PicturesByProgramIdAreCached) {
    const QImage* office = ProgramPicture("KorvaneOffice");
    ASSERT_NE(office, nullptr);
    EXPECT_EQ(ProgramPicture("KorvaneOffice"), office);
    // The legacy teacher program shares the teacher picture.
    EXPECT_EQ(ProgramPicture("KorvaneADM"), ProgramPicture("KorvaneTCR"));
    EXPECT_NE(ProgramPicture("KorvaneADM"), office);
    EXPECT_EQ(ProgramPicture("KorvaneXYZ"), nullptr);
    EXPECT_NE(ProgramPicture("KorvaneSETUP"), nullptr);
}

// The canvas starts opaque black, so any pixel that was painted can be told apart. The picture is
// scaled into a 28 × 28 square, so canvas (5, 16) lands on the tile and is compared with the
// source within 8 per channel to allow for filtering. An unknown id or a zero-size rectangle
// returns false and leaves its slot black.
TEST(ProgramImages, DrawingStretchesIntoTheSquareOrLeavesItEmpty) {
    EnsureGuiApplication();
    QImage canvas(64, 32, QImage::Format_ARGB32);
    canvas.fill(0xFF000000);
    QPainter painter(&canvas);
    EXPECT_TRUE(DrawProgramPicture(painter, QRect(2, 2, 28, 28), "KorvaneBRD"));
    EXPECT_FALSE(DrawProgramPicture(painter, QRect(34, 2, 28, 28), "KorvaneXYZ"));
    EXPECT_FALSE(DrawProgramPicture(painter, QRect(34, 2, 0, 0), "KorvaneBRD"));
    painter.end();
    const QImage brd = *ProgramPicture("KorvaneBRD");
    const QRgb drawn = canvas.pixel(5, 16), tile = brd.pixel(30, 128);
    EXPECT_NEAR(qRed(drawn), qRed(tile), 8) << "tile colour inside the square";
    EXPECT_NEAR(qGreen(drawn), qGreen(tile), 8);
    EXPECT_NEAR(qBlue(drawn), qBlue(tile), 8);
    EXPECT_EQ(canvas.pixel(1, 16), 0xFF000000u) << "nothing outside the square";
    EXPECT_EQ(canvas.pixel(48, 16), 0xFF000000u) << "the empty slot stays empty";
}

// All pictures side by side, each in its own slot at half size with its
// tile's colour; KORVANE_MAP_SHOTS=<folder> also keeps the sheet for people.
TEST(ProgramImages, SheetShowsEveryPictureInItsSlot) {
    EnsureGuiApplication();
    constexpr QRgb kSheet = 0xFF070E18;
    // Slots are 136 apart (128 for the half-size picture plus an 8-pixel gap) after an 8-pixel
    // margin, five to a row; picture i goes to column i % 5 and row i / 5.
    QImage sheet(5 * 136 + 8, 2 * 136 + 8, QImage::Format_ARGB32);
    sheet.fill(kSheet);
    QPainter painter(&sheet);
    std::vector<QPoint> places;
    for (std::size_t i = 0; i < std::size(kProgramPictureCodes); ++i) {
        const QImage picture = DecodePng(ProgramPictureData(kProgramPictureCodes[i]));
        const QPoint slot(8 + static_cast<int>(i % 5) * 136, 8 + static_cast<int>(i / 5) * 136);
        places.push_back(slot);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(slot.x(), slot.y(), 128, 128), picture);
    }
    painter.end();
    for (std::size_t i = 0; i < places.size(); ++i) {
        SCOPED_TRACE(std::string(kProgramPictureCodes[i]));
        const QImage picture = DecodePng(ProgramPictureData(kProgramPictureCodes[i]));
        // At half size, offset (10, 64) in a slot shows source pixel (20, 128), the opaque tile;
        // offset (131, 64) lies past the 128-pixel picture in the gap, and (0, 0) is the
        // transparent corner, so both must keep the sheet colour.
        const QRgb drawn = sheet.pixel(places[i] + QPoint(10, 64)), tile = picture.pixel(20, 128);
        EXPECT_NEAR(qRed(drawn), qRed(tile), 8) << "tile colour in the slot";
        EXPECT_NEAR(qGreen(drawn), qGreen(tile), 8);
        EXPECT_NEAR(qBlue(drawn), qBlue(tile), 8);
        EXPECT_EQ(sheet.pixel(places[i] + QPoint(0, 0)), kSheet) << "transparent corner shows the sheet";
        EXPECT_EQ(sheet.pixel(places[i] + QPoint(131, 64)), kSheet) << "gap between places";
    }
    // The sheet is saved only when the variable names a folder; otherwise the test leaves no file.
    if (const char* folder = std::getenv("KORVANE_MAP_SHOTS")) sheet.save(QString(folder) + "/pictures.png");
}

}  // namespace
}  // namespace korvane
