/*
 * Tests DecodePng on PNG files built byte by byte in the test itself. PutU32 writes big-endian
 * fields and Chunk frames a type and its data with a length and a zlib CRC. Header builds IHDR,
 * Deflate compresses the rows with zlib, and Png puts the signature in front of the chunks. The
 * cases check decoded ARGB32 pixels for each colour type and each row filter, and the chunk
 * layouts that are accepted. They also check the exact SetupError text for each damaged or
 * unsupported input, including every truncation and oversized lengths.
 */
#include "window/uKorvanePng.h"

#include "common/Errors.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG fields are stored: 13 becomes 00 00 00 0D.
void PutU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The CRC is taken over the type and the data but not the length field, so changing any byte after
// the length makes the chunk fail its check.
Bytes Chunk(const std::string& type, const Bytes& data) {
    Bytes out;
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    PutU32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return out;
}

// IHDR data is 13 bytes: width, height, bit depth, colour type, compression 0, filter 0 and
// interlace. The defaults give 8-bit, non-interlaced images, so most cases pass only the size and
// colour type.
Bytes Header(std::uint32_t width, std::uint32_t height, std::uint8_t color, std::uint8_t depth = 8,
             std::uint8_t interlace = 0) {
    Bytes data;
    PutU32(data, width);
    PutU32(data, height);
    data.insert(data.end(), {depth, color, 0, 0, interlace});
    return Chunk("IHDR", data);
}

// compress2 produces a zlib-wrapped stream, the form IDAT carries; the buffer starts at
// compressBound and is shrunk to the length actually written. A failure is reported through
// EXPECT_EQ and does not stop the test.
Bytes Deflate(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// Chunks are appended exactly as given, with no ordering checks, so cases can build files with
// headers out of place, repeated chunks or no IEND.
Bytes Png(const std::vector<Bytes>& chunks) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

const Bytes kEnd = Chunk("IEND", {});

// A 2 x 2 RGBA image: rows are filter byte + pixels.
const Bytes kRgbaRows = {0, 255, 0, 0, 255, 0, 255, 0, 128,  //
                         0, 0, 0, 255, 0, 10, 20, 30, 40};
// Colour type 6 is RGBA; kRgbaRows holds exactly two rows of 1 filter byte plus 2 × 4 sample
// bytes.
Bytes SmallRgba() { return Png({Header(2, 2, 6), Chunk("IDAT", Deflate(kRgbaRows)), kEnd}); }

// Only SetupError is caught; any other exception escapes and fails the calling test. The "decoded"
// result lets EveryTruncationIsRefused tell a refusal from a success.
std::string RefusalOf(const Bytes& png) {
    try {
        DecodePng(png);
    } catch (const SetupError& error) {
        return error.what();
    }
    return "decoded";
}

// Colour types 2, 0, 4 and 3 are RGB, grey, grey with alpha and palette. A tRNS key for RGB is
// three 16-bit samples, so {0,4,0,5,0,6} matches the pixel (4,5,6), which becomes fully
// transparent. A palette tRNS of {0} clears only entry 0; the other entries stay opaque.
TEST(KorvanePng, ColourTypes) {
    struct Case {
        std::string name;
        Bytes png;
        std::vector<QRgb> pixels;  // row by row
    };
    const Bytes palette = Chunk("PLTE", {10, 20, 30, 200, 100, 50, 1, 2, 3});
    const std::vector<Case> cases = {
        {"RGBA", SmallRgba(), {qRgba(255, 0, 0, 255), qRgba(0, 255, 0, 128), qRgba(0, 0, 255, 0), qRgba(10, 20, 30, 40)}},
        {"RGB", Png({Header(2, 1, 2), Chunk("IDAT", Deflate({0, 1, 2, 3, 4, 5, 6})), kEnd}),
         {qRgb(1, 2, 3), qRgb(4, 5, 6)}},
        {"RGB with colour key", Png({Header(2, 1, 2), Chunk("tRNS", {0, 4, 0, 5, 0, 6}), Chunk("IDAT", Deflate({0, 1, 2, 3, 4, 5, 6})), kEnd}),
         {qRgb(1, 2, 3), qRgba(4, 5, 6, 0)}},
        {"grey", Png({Header(3, 1, 0), Chunk("IDAT", Deflate({0, 0, 127, 255})), kEnd}),
         {qRgb(0, 0, 0), qRgb(127, 127, 127), qRgb(255, 255, 255)}},
        {"grey with colour key", Png({Header(2, 1, 0), Chunk("tRNS", {0, 9}), Chunk("IDAT", Deflate({0, 9, 10})), kEnd}),
         {qRgba(9, 9, 9, 0), qRgb(10, 10, 10)}},
        {"grey with alpha", Png({Header(2, 1, 4), Chunk("IDAT", Deflate({0, 50, 60, 70, 80})), kEnd}),
         {qRgba(50, 50, 50, 60), qRgba(70, 70, 70, 80)}},
        {"palette", Png({Header(3, 1, 3), palette, Chunk("IDAT", Deflate({0, 2, 0, 1})), kEnd}),
         {qRgb(1, 2, 3), qRgb(10, 20, 30), qRgb(200, 100, 50)}},
        {"palette with transparency", Png({Header(2, 1, 3), palette, Chunk("tRNS", {0}), Chunk("IDAT", Deflate({0, 0, 1})), kEnd}),
         {qRgba(10, 20, 30, 0), qRgb(200, 100, 50)}},
    };
    // Every colour type must come out as Format_ARGB32, and pixels are compared row by row in the
    // order each case lists them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = DecodePng(c.png);
        ASSERT_EQ(image.format(), QImage::Format_ARGB32);
        std::vector<QRgb> pixels;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) pixels.push_back(image.pixel(x, y));
        }
        EXPECT_EQ(pixels, c.pixels);
    }
}

TEST(KorvanePng, RowFilters) {
    // Grey 3 x 2 pixels; the second row is encoded with each filter against
    // the first row (10, 20, 30) to give (15, 40, 100).
    const Bytes first = {0, 10, 20, 30};
    // Average adds floor((left + up) / 2): the first pixel has left 0 and up 10, giving 5, so 15
    // is sent as 10; the second has 15 and 20, giving 17; the third has 40 and 30, giving 35.
    const std::vector<std::pair<std::uint8_t, Bytes>> filters = {
        {0, {15, 40, 100}},
        {1, {15, 25, 60}},                                                    // minus left
        {2, {5, 20, 70}},                                                     // minus up
        {3, {static_cast<std::uint8_t>(15 - 5), static_cast<std::uint8_t>(40 - 17), static_cast<std::uint8_t>(100 - 35)}},
        {4, {5, static_cast<std::uint8_t>(40 - 20), static_cast<std::uint8_t>(100 - 40)}},  // Paeth: up, up, left
    };
    // Each pass keeps the unfiltered first row and prefixes the second row with the filter byte
    // under test. Only red is checked because grey pixels have equal channels.
    for (const auto& [filter, encoded] : filters) {
        SCOPED_TRACE(static_cast<int>(filter));
        Bytes rows = first;
        rows.push_back(filter);
        rows.insert(rows.end(), encoded.begin(), encoded.end());
        const QImage image = DecodePng(Png({Header(3, 2, 0), Chunk("IDAT", Deflate(rows)), kEnd}));
        EXPECT_EQ(qRed(image.pixel(0, 1)), 15);
        EXPECT_EQ(qRed(image.pixel(1, 1)), 40);
        EXPECT_EQ(qRed(image.pixel(2, 1)), 100);
    }
}

// The stream is cut after its fifth byte, so inflation works only if the two consecutive IDAT
// payloads are joined. The ancillary tEXt and tIME chunks are skipped, and the extra byte after
// IEND is ignored.
TEST(KorvanePng, ChunkLayoutThatIsAccepted) {
    const Bytes stream = Deflate(kRgbaRows);
    const Bytes half1(stream.begin(), stream.begin() + 5), half2(stream.begin() + 5, stream.end());
    // Consecutive IDAT chunks, ancillary chunks and bytes after IEND.
    Bytes png = Png({Header(2, 2, 6), Chunk("tEXt", {'a', 0, 'b'}), Chunk("IDAT", half1), Chunk("IDAT", half2),
                     Chunk("tIME", {1, 2, 3, 4, 5, 6, 7}), kEnd});
    png.push_back(0x42);
    EXPECT_EQ(DecodePng(png).pixel(1, 1), qRgba(10, 20, 30, 40));
}

TEST(KorvanePng, DamagedOrUnsupportedInputsAreRefused) {
    const Bytes stream = Deflate(kRgbaRows);
    Bytes badCrc = SmallRgba();
    // Offset 8 skips the signature and 8 more skip the IHDR length and type, so this flips the
    // lowest byte of the width; the CRC no longer matches.
    badCrc[8 + 8 + 3] ^= 0x01;  // a byte of the IHDR data
    Bytes badSignature = SmallRgba();
    badSignature[1] = 'Q';
    Bytes longRows = kRgbaRows;
    // One byte beyond the 18 the 2 × 2 header calls for, which is refused as damaged data rather
    // than ignored.
    longRows.push_back(0);
    Bytes badFilter = kRgbaRows;
    // Index 9 is the second row's filter byte, since each row is 1 + 2 × 4 bytes; 5 lies outside
    // filter types 0 to 4.
    badFilter[9] = 5;
    Bytes damagedStream = stream;
    // Flipping a byte in the middle of the zlib stream breaks inflation or its checksum, which
    // must surface as damaged image data.
    damagedStream[damagedStream.size() / 2] ^= 0xFF;

    struct Case {
        std::string name;
        Bytes png;
        std::string reason;
    };
    // Each reason is matched exactly after the common prefix added in the loop below. Note that
    // "split image data" differs from the accepted layout only in having another chunk between the
    // two IDAT chunks.
    const std::vector<Case> cases = {
        {"empty", {}, "brak sygnatury PNG"},
        {"signature", badSignature, "brak sygnatury PNG"},
        {"CRC", badCrc, "błędna suma kontrolna CRC"},
        {"header not first", Png({Chunk("IDAT", stream), Header(2, 2, 6), kEnd}), "brak nagłówka IHDR"},
        {"two headers", Png({Header(2, 2, 6), Header(2, 2, 6), Chunk("IDAT", stream), kEnd}), "powtórzony nagłówek IHDR"},
        {"short header", Png({Chunk("IHDR", {0, 0, 0, 2}), kEnd}), "nieprawidłowy nagłówek"},
        {"16-bit", Png({Header(2, 2, 6, 16), Chunk("IDAT", stream), kEnd}), "obsługiwana jest tylko głębia 8 bitów"},
        {"1-bit", Png({Header(2, 2, 0, 1), Chunk("IDAT", stream), kEnd}), "obsługiwana jest tylko głębia 8 bitów"},
        {"colour type 5", Png({Header(2, 2, 5), Chunk("IDAT", stream), kEnd}), "nieobsługiwany rodzaj koloru"},
        {"interlaced", Png({Header(2, 2, 6, 8, 1), Chunk("IDAT", stream), kEnd}), "obrazy z przeplotem nie są obsługiwane"},
        {"zero width", Png({Header(0, 2, 6), Chunk("IDAT", stream), kEnd}), "obraz nie ma wymiarów"},
        {"too wide", Png({Header(kPngMaxSide + 1, 1, 6), Chunk("IDAT", stream), kEnd}), "obraz jest za duży"},
        {"too tall", Png({Header(1, 0x7FFFFFFF, 6), Chunk("IDAT", stream), kEnd}), "obraz jest za duży"},
        {"no image data", Png({Header(2, 2, 6), kEnd}), "brak danych obrazu"},
        {"no end", Png({Header(2, 2, 6), Chunk("IDAT", stream)}), "plik jest niekompletny"},
        {"split image data", Png({Header(2, 2, 6), Chunk("IDAT", Bytes(stream.begin(), stream.begin() + 5)),
                                  Chunk("tEXt", {'a', 0}), Chunk("IDAT", Bytes(stream.begin() + 5, stream.end())), kEnd}),
         "rozdzielone dane obrazu"},
        {"unknown critical chunk", Png({Header(2, 2, 6), Chunk("ABCD", {}), Chunk("IDAT", stream), kEnd}),
         "nieznany niezbędny fragment ABCD"},
        {"too much data", Png({Header(2, 2, 6), Chunk("IDAT", Deflate(longRows)), kEnd}), "uszkodzone dane obrazu"},
        {"too little data", Png({Header(2, 3, 6), Chunk("IDAT", stream), kEnd}), "niekompletne dane obrazu"},
        {"damaged stream", Png({Header(2, 2, 6), Chunk("IDAT", damagedStream), kEnd}), "uszkodzone dane obrazu"},
        {"raw bytes instead of a stream", Png({Header(2, 2, 6), Chunk("IDAT", kRgbaRows), kEnd}),
         "uszkodzone dane obrazu"},
        {"row filter", Png({Header(2, 2, 6), Chunk("IDAT", Deflate(badFilter)), kEnd}), "nieznany filtr wiersza"},
        {"palette missing", Png({Header(1, 1, 3), Chunk("IDAT", Deflate({0, 0})), kEnd}), "brak palety"},
        {"palette index", Png({Header(1, 1, 3), Chunk("PLTE", {1, 2, 3}), Chunk("IDAT", Deflate({0, 1})), kEnd}),
         "indeks spoza palety"},
        {"palette length", Png({Header(1, 1, 3), Chunk("PLTE", {1, 2}), Chunk("IDAT", Deflate({0, 0})), kEnd}),
         "nieprawidłowa paleta"},
        {"palette in grey", Png({Header(1, 1, 0), Chunk("PLTE", {1, 2, 3}), Chunk("IDAT", Deflate({0, 0})), kEnd}),
         "paleta w obrazie szarym"},
        {"palette after data", Png({Header(1, 1, 2), Chunk("IDAT", Deflate({0, 0, 0, 0})), Chunk("PLTE", {1, 2, 3}), kEnd}),
         "paleta w złym miejscu"},
        {"transparency with alpha", Png({Header(2, 2, 6), Chunk("tRNS", {0, 0}), Chunk("IDAT", stream), kEnd}),
         "przezroczystość w obrazie z kanałem alfa"},
        {"transparency longer than palette",
         Png({Header(1, 1, 3), Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", {0, 0}), Chunk("IDAT", Deflate({0, 0})), kEnd}),
         "nieprawidłowa przezroczystość"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RefusalOf(c.png), "Nie udało się odczytać obrazu PNG: " + c.reason + ".") << c.name;
    }
}

// Each shorter prefix, including the empty file and cuts inside the signature, a length field or
// the CRC, must raise a SetupError. The full file must still decode, so the loop is known to be
// testing real cut points.
TEST(KorvanePng, EveryTruncationIsRefused) {
    const Bytes png = SmallRgba();
    for (std::size_t size = 0; size < png.size(); ++size) {
        const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(RefusalOf(cut), "decoded") << size;
    }
    EXPECT_EQ(RefusalOf(png), "decoded");
}

TEST(KorvanePng, OversizedChunkLengthIsRefused) {
    Bytes png = SmallRgba();
    // The IDAT length field claims more than the file holds.
    const std::size_t idat = 8 + 25;
    // Setting only the top byte makes the length tens of megabytes or more. Both 0x7F and 0xFF,
    // the latter above the signed 32-bit range, must read as an incomplete file.
    png[idat] = 0x7F;
    EXPECT_EQ(RefusalOf(png), "Nie udało się odczytać obrazu PNG: plik jest niekompletny.");
    png[idat] = 0xFF;
    EXPECT_EQ(RefusalOf(png), "Nie udało się odczytać obrazu PNG: plik jest niekompletny.");
}

TEST(KorvanePng, LargeClaimedImageWithLittleDataIsCheap) {
    // A small file that claims the largest image is refused without
    // allocating the whole image first (the stream is far too short).
    const Bytes png = Png({Header(kPngMaxSide, kPngMaxSide, 6), Chunk("IDAT", Deflate({0, 1, 2, 3, 4})), kEnd});
    // The stream inflates to only 5 bytes, so the refusal comes from the data falling short of
    // what the header claims.
    EXPECT_EQ(RefusalOf(png), "Nie udało się odczytać obrazu PNG: niekompletne dane obrazu.");
}

}  // namespace
}  // namespace korvane
