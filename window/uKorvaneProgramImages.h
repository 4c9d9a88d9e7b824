#pragma once
// The program pictures shown beside the programs of the list: one PNG per
// picture code, decoded on first use and kept until the program ends.
#include <QImage>

#include <cstdint>
#include <span>
#include <string_view>

class QPainter;
class QRect;

namespace korvane {

// The picture codes in the order of the cache slots.
inline constexpr std::string_view kProgramPictureCodes[] = {"ADM", "TCR", "DIR", "LIB", "BRD",
                                                            "TMS", "SAL", "SRV", "SETUP", "ONX"};

// The encoded PNG of a picture code as shipped with the program (resource
// name "KORVANE_" + code + "_PNG"); empty for an unknown code.
std::span<const std::uint8_t> ProgramPictureData(std::string_view code);

// The picture of a program id; nullptr when the id has no picture. A
// picture that fails to load leaves its slot empty (it is tried again next
// time) and the SetupError is passed on.
const QImage* ProgramPicture(std::string_view id);

// Paints the program's picture stretched into `square`. A program without
// a picture, or one whose picture fails to load, leaves the square empty;
// painting goes on either way. Returns whether a picture was drawn.
bool DrawProgramPicture(QPainter& canvas, const QRect& square, std::string_view id);

}  // namespace korvane
