// Draws the ten program pictures (a rounded square in the program's colour
// with its short letters) and writes them as 8-bit RGBA PNG files, the form
// the installer's own decoder reads:
//
//   make-pictures <output folder>     e.g. resources/pictures
//
// The pictures are committed; run this again only to change the artwork.
// It needs a Qt platform plugin: QT_QPA_PLATFORM=offscreen works anywhere.
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Width and height of every picture, in pixels.
constexpr int kSize = 256;

// code names the output file, letters are drawn on the tile, and color is the ARGB base colour.
struct Picture {
    const char* code;
    const char* letters;
    QRgb color;
};

// Ten entries, each with letters equal to its code and an opaque (alpha FF) colour.
const Picture kPictures[] = {
    {"ADM", "ADM", 0xFF2F6FDB}, {"TCR", "TCR", 0xFF1E9E6A}, {"DIR", "DIR", 0xFF7B4FD6},
    {"LIB", "LIB", 0xFFB8672F}, {"BRD", "BRD", 0xFFD9483B}, {"TMS", "TMS", 0xFF138C9E},
    {"SAL", "SAL", 0xFFC98E12}, {"SRV", "SRV", 0xFF3A4F6E}, {"SETUP", "SETUP", 0xFF2B8FC9},
    {"ONX", "ONX", 0xFF2E3440},
};

QImage Draw(const Picture& picture) {
    // Drawing is done premultiplied and converted to straight alpha at the end, because PNG stores
    // unpremultiplied samples.
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The 8-pixel margin on each side leaves room for the 4-pixel rim stroke, which straddles the
    // path.
    const QRectF tile(8, 8, kSize - 16, kSize - 16);
    QPainterPath shape;
    shape.addRoundedRect(tile, 52, 52);
    const QColor base = QColor::fromRgba(picture.color);
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    // The gradient runs from 18 percent lighter at the top to 12 percent darker at the bottom.
    fill.setColorAt(0.0, base.lighter(118));
    fill.setColorAt(1.0, base.darker(112));
    p.fillPath(shape, fill);
    // A faint light rim gives the tile an edge on dark backgrounds.
    p.setPen(QPen(QColor(255, 255, 255, 46), 4));
    p.drawPath(shape);

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    // Letters longer than three characters, here only SETUP, get the smaller size so they fit the
    // 240-pixel tile.
    font.setPixelSize(std::string(picture.letters).size() > 3 ? 50 : 78);
    font.setLetterSpacing(QFont::PercentageSpacing, 96);
    p.setFont(font);
    p.setPen(QColor(255, 255, 255));
    // Trimming 6 pixels off the bottom of the text box moves its centre up 3, away from the bar
    // below.
    p.drawText(tile.adjusted(0, 0, 0, -6), Qt::AlignCenter, QString::fromLatin1(picture.letters));
    // A short bar under the letters, the common mark of the platform.
    p.fillRect(QRectF(kSize / 2.0 - 28, kSize - 72, 56, 8), QColor(255, 255, 255, 170));
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// PNG integers are big-endian, so 256 is written as 00 00 01 00.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A chunk is its length, then its type and data, then a CRC-32 computed over type plus data but
// not over the length.
void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    PutU32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Returns whichever of left, up and upper-left lies closest to left+up-upper-left, with ties
// resolved in that order. For a=10, b=20, c=15: p=15, the distances are 5, 5 and 0, so c is
// chosen.
int PaethPredict(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// 8-bit RGBA, each row filtered with whichever filter gives the smallest
// sum of absolute values (the usual heuristic).
std::vector<std::uint8_t> EncodePng(const QImage& image) {
    // The stride is four bytes per pixel, one each for R, G, B and A.
    const int w = image.width(), h = image.height(), stride = w * 4;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * h);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &rows[static_cast<std::size_t>(y) * stride + x * 4];
            // The image from Draw is straight ARGB32, so the channels are copied unchanged into R,
            // G, B, A byte order.
            px[0] = qRed(line[x]), px[1] = qGreen(line[x]), px[2] = qBlue(line[x]), px[3] = qAlpha(line[x]);
        }
    }
    std::vector<std::uint8_t> filtered;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = &rows[static_cast<std::size_t>(y) * stride];
        // The first row has no row above, so up and upper-left read as zero.
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        std::vector<std::uint8_t> best;
        long bestScore = -1;
        for (int filter = 0; filter <= 4; ++filter) {
            std::vector<std::uint8_t> candidate{static_cast<std::uint8_t>(filter)};
            long score = 0;
            for (int x = 0; x < stride; ++x) {
                // a, b and c are the same byte of the pixel to the left, above and above-left,
                // four bytes back per pixel, and zero outside the image.
                const int a = x >= 4 ? row[x - 4] : 0, b = up ? up[x] : 0, c = (up && x >= 4) ? up[x - 4] : 0;
                const int predictor = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b
                                    : filter == 3 ? (a + b) / 2 : PaethPredict(a, b, c);
                const auto value = static_cast<std::uint8_t>(row[x] - predictor);
                candidate.push_back(value);
                // Each byte is scored as a signed distance from zero, so 250 counts as 6 and small
                // differences of either sign score low.
                score += value < 128 ? value : 256 - value;
            }
            // On equal scores the lower-numbered filter stays, since only a strictly smaller score
            // replaces it.
            if (bestScore < 0 || score < bestScore) bestScore = score, best = std::move(candidate);
        }
        filtered.insert(filtered.end(), best.begin(), best.end());
    }
    // compressBound sizes the buffer for the worst case. compress2 writes the zlib stream that
    // IDAT holds and reports the real size for the resize below.
    uLongf packedSize = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, filtered.data(), static_cast<uLong>(filtered.size()), 9) != Z_OK) {
        std::fprintf(stderr, "compression failed\n");
        std::exit(1);
    }
    packed.resize(packedSize);

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    PutU32(header, static_cast<std::uint32_t>(w));
    PutU32(header, static_cast<std::uint32_t>(h));
    // The bytes mean bit depth 8, colour type 6 (RGBA), deflate compression, adaptive filtering
    // and no interlace.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    PutChunk(out, "IHDR", header);
    PutChunk(out, "IDAT", packed);
    PutChunk(out, "IEND", {});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-pictures <output folder>\n");
        return 2;
    }
    // A QGuiApplication must exist before fonts and text drawing work. The output folder must
    // already exist.
    QGuiApplication app(argc, argv);
    for (const auto& picture : kPictures) {
        const auto png = EncodePng(Draw(picture));
        const std::string path = std::string(argv[1]) + "/" + picture.code + ".png";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        // A failed open or write shows up as the stream's failed state and ends the run with 1,
        // leaving the pictures written so far in place.
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s %zu bytes\n", path.c_str(), png.size());
    }
    return 0;
}
