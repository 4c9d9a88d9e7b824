/*
 * Decodes a PNG held in memory into a QImage and refuses with a SetupError anything other than
 * 8-bit, non-interlaced grey, grey-alpha, RGB, RGBA or palette images. DecodePng runs the stages
 * in order. ReadChunks checks the signature, each chunk's length and CRC, and the chunk order, and
 * gathers the header, palette, transparency and joined IDAT bytes into an Image. Inflate
 * decompresses that stream to exactly the size the header implies, Unfilter undoes each row's
 * filter, and ToQImage expands every pixel to ARGB. Every refusal goes through Refuse, so all
 * messages share one prefix.
 */
#include "window/uKorvanePng.h"

#include "common/Errors.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

namespace {

// The eight bytes every PNG begins with; ReadChunks compares the file's start against them.
constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The values are the colour-type byte of IHDR, so ParseHeader can cast that byte once its switch
// has accepted it.
enum ColorType : std::uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };

// Never returns, so it can end a path that would otherwise need a value, as in ParseHeader's
// default case.
[[noreturn]] void Refuse(std::string_view reason) {
    throw SetupError("Nie udało się odczytać obrazu PNG: " + std::string(reason) + ".");
}

// Reads a big-endian 32-bit value; span indexing is unchecked, so the caller must make sure four
// bytes exist at `at`.
std::uint32_t ReadU32(std::span<const std::uint8_t> data, std::size_t at) {
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
           (std::uint32_t{data[at + 2]} << 8) | std::uint32_t{data[at + 3]};
}

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color = Grey;
    // Bytes per pixel at depth 8; a palette image has one index byte per pixel.
    std::size_t channels = 1;
};

struct PaletteEntry {
    // Alpha stays 255 unless a tRNS chunk sets it for this index.
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Image {
    Header header;
    std::vector<PaletteEntry> palette;
    std::optional<std::array<std::uint16_t, 3>> colorKey;  // tRNS of grey / RGB images
    std::vector<std::uint8_t> stream;                      // the joined IDAT data
};

Header ParseHeader(std::span<const std::uint8_t> data) {
    // IHDR data is exactly 13 bytes: width, height, depth, colour type, compression, filter and
    // interlace.
    if (data.size() != 13) Refuse("nieprawidłowy nagłówek");
    Header header;
    header.width = ReadU32(data, 0);
    header.height = ReadU32(data, 4);
    if (header.width == 0 || header.height == 0) Refuse("obraz nie ma wymiarów");
    // The side bound also keeps later sizes small: at 2048 pixels and four channels, one row is
    // 8193 bytes with its filter byte.
    if (header.width > kPngMaxSide || header.height > kPngMaxSide) Refuse("obraz jest za duży");
    if (data[8] != 8) Refuse("obsługiwana jest tylko głębia 8 bitów");
    switch (data[9]) {
        case Grey: header.channels = 1; break;
        case Rgb: header.channels = 3; break;
        case Palette: header.channels = 1; break;
        case GreyAlpha: header.channels = 2; break;
        case Rgba: header.channels = 4; break;
        default: Refuse("nieobsługiwany rodzaj koloru");
    }
    // The cast comes after the switch, so an unknown type never reaches the enum.
    header.color = static_cast<ColorType>(data[9]);
    if (data[10] != 0 || data[11] != 0) Refuse("nieobsługiwana metoda kompresji lub filtrowania");
    if (data[12] != 0) Refuse("obrazy z przeplotem nie są obsługiwane");
    return header;
}

// Walks the chunks, checking every CRC, and collects what decoding needs.
Image ReadChunks(std::span<const std::uint8_t> file) {
    // The size bound is checked before anything else is read.
    if (file.size() > kPngMaxFileBytes) Refuse("plik jest za duży");
    if (file.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), file.begin())) {
        Refuse("brak sygnatury PNG");
    }
    Image image;
    bool haveHeader = false, havePalette = false, haveKey = false, ended = false;
    enum { BeforeData, InData, AfterData } dataState = BeforeData;
    std::size_t at = kSignature.size();
    while (!ended) {
        // Every chunk needs 12 bytes besides its data (length, type, CRC). The check below keeps
        // each chunk inside the file, so `at` never passes the end and this subtraction cannot
        // wrap.
        if (file.size() - at < 12) Refuse("plik jest niekompletny");
        const std::uint32_t length = ReadU32(file, at);
        // Compares against the room left instead of adding to `at`, so a huge length cannot
        // overflow.
        if (length > file.size() - at - 12) Refuse("plik jest niekompletny");
        const auto typeAndData = file.subspan(at + 4, 4 + std::size_t{length});
        const auto data = typeAndData.subspan(4);
        const std::uint32_t crc = ReadU32(file, at + 8 + length);
        // The CRC covers the type and the data but not the length field.
        const auto computed = crc32(crc32(0L, Z_NULL, 0), typeAndData.data(), static_cast<uInt>(typeAndData.size()));
        if (computed != crc) Refuse("błędna suma kontrolna CRC");
        const std::string type(typeAndData.begin(), typeAndData.begin() + 4);
        at += 12 + std::size_t{length};

        // IHDR must be the first chunk; until it arrives, `image.header` holds only defaults.
        if (!haveHeader && type != "IHDR") Refuse("brak nagłówka IHDR");
        // Any non-IDAT chunk after an IDAT closes the data run, so a later IDAT is refused as
        // split data.
        if (dataState == InData && type != "IDAT") dataState = AfterData;

        if (type == "IHDR") {
            if (haveHeader) Refuse("powtórzony nagłówek IHDR");
            image.header = ParseHeader(data);
            haveHeader = true;
        } else if (type == "PLTE") {
            // PLTE may come only once, before any IDAT and before tRNS, because tRNS of a palette
            // image writes into the palette.
            if (havePalette || dataState != BeforeData || haveKey) Refuse("paleta w złym miejscu");
            if (image.header.color == Grey || image.header.color == GreyAlpha) Refuse("paleta w obrazie szarym");
            // Allows 1 to 256 RGB triples; a pixel index beyond the palette's real length is
            // caught later in ToQImage.
            if (data.empty() || data.size() % 3 != 0 || data.size() / 3 > 256) Refuse("nieprawidłowa paleta");
            for (std::size_t i = 0; i < data.size(); i += 3) image.palette.push_back({data[i], data[i + 1], data[i + 2], 255});
            havePalette = true;
        } else if (type == "tRNS") {
            if (haveKey || dataState != BeforeData) Refuse("przezroczystość w złym miejscu");
            switch (image.header.color) {
                case Palette:
                    // tRNS may give alpha for fewer entries than the palette has; the remaining
                    // entries keep 255.
                    if (!havePalette || data.size() > image.palette.size()) Refuse("nieprawidłowa przezroczystość");
                    for (std::size_t i = 0; i < data.size(); ++i) image.palette[i].a = data[i];
                    break;
                case Grey:
                    if (data.size() != 2) Refuse("nieprawidłowa przezroczystość");
                    // The grey key goes in slot 0; ToQImage reads only that slot for grey images.
                    image.colorKey = std::array<std::uint16_t, 3>{static_cast<std::uint16_t>((data[0] << 8) | data[1]), 0, 0};
                    break;
                case Rgb:
                    if (data.size() != 6) Refuse("nieprawidłowa przezroczystość");
                    image.colorKey = std::array<std::uint16_t, 3>{static_cast<std::uint16_t>((data[0] << 8) | data[1]),
                                                                  static_cast<std::uint16_t>((data[2] << 8) | data[3]),
                                                                  static_cast<std::uint16_t>((data[4] << 8) | data[5])};
                    break;
                // Grey-alpha and RGBA images already carry alpha, so tRNS is refused there.
                default: Refuse("przezroczystość w obrazie z kanałem alfa");
            }
            haveKey = true;
        } else if (type == "IDAT") {
            if (dataState == AfterData) Refuse("rozdzielone dane obrazu");
            // A palette image whose data starts before any PLTE could not be coloured.
            if (image.header.color == Palette && !havePalette) Refuse("brak palety");
            dataState = InData;
            // IDAT chunks are joined in file order into one zlib stream.
            image.stream.insert(image.stream.end(), data.begin(), data.end());
        } else if (type == "IEND") {
            ended = true;
        } else if ((type[0] & 0x20) == 0) {
            Refuse("nieznany niezbędny fragment " + type);
        }
        // Ancillary chunks carry nothing the pictures need.
    }
    // IEND with no IDAT before it is refused; any bytes after IEND are never read.
    if (dataState == BeforeData) Refuse("brak danych obrazu");
    return image;
}

// Inflates exactly `expected` bytes: a stream that ends early or would give
// more is refused. The output grows with what the stream really holds, so a
// small file claiming a large image costs little.
std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& stream, std::size_t expected) {
    // Value-initialised so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) Refuse("błąd biblioteki zlib");
    std::vector<std::uint8_t> out;
    // A fixed 64 KiB window; output is appended per pass, so memory follows the real data, not
    // `expected`.
    std::array<std::uint8_t, 65536> chunk{};
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - z.avail_out;
        // Refuses three cases: a zlib error status, output that would pass `expected`, and a pass
        // with no output after all input is used, meaning the stream stops before its end.
        if ((status != Z_OK && status != Z_STREAM_END) || out.size() + produced > expected ||
            (status == Z_OK && produced == 0 && z.avail_in == 0)) {
            inflateEnd(&z);
            Refuse("uszkodzone dane obrazu");
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    }
    inflateEnd(&z);
    // Reached only after Z_STREAM_END; a stream that ends short of `expected` is refused here.
    if (out.size() != expected) Refuse("niekompletne dane obrazu");
    return out;
}

// The Paeth predictor chooses whichever of left a, up b or upper-left c is nearest to a + b - c,
// with ties going to a, then b. Example: a=10, b=20, c=15 gives p=15 and distances 5, 5 and 0, so
// it returns 15.
std::uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Undoes the row filters in place; returns the rows without filter bytes.
std::vector<std::uint8_t> Unfilter(const std::vector<std::uint8_t>& raw, const Header& header) {
    // Filters work on bytes, and at depth 8 the bytes per pixel equal the channel count.
    const std::size_t bpp = header.channels;
    const std::size_t stride = std::size_t{header.width} * bpp;
    // `raw` holds, for each row, one filter byte plus stride bytes. Inflate returned exactly that
    // many bytes, so the indexing below stays inside it.
    std::vector<std::uint8_t> rows(stride * header.height);
    for (std::size_t y = 0; y < header.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        if (filter > 4) Refuse("nieznany filtr wiersza");
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* row = &rows[y * stride];
        // Up-row values come from the output, which is already unfiltered; on the first row, b and
        // c count as zero.
        const std::uint8_t* up = y > 0 ? &rows[(y - 1) * stride] : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            const int a = x >= bpp ? row[x - bpp] : 0;
            const int b = up ? up[x] : 0;
            const int c = (up && x >= bpp) ? up[x - bpp] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: predictor = 0; break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                // Average floors the sum of left and up: a=3, b=4 gives 3.
                case 3: predictor = (a + b) / 2; break;
                default: predictor = Paeth(a, b, c); break;
            }
            // The cast makes the addition modulo 256: an input of 250 with predictor 10 gives 4.
            row[x] = static_cast<std::uint8_t>(in[x] + predictor);
        }
    }
    return rows;
}

// Builds non-premultiplied ARGB32 pixels one at a time; rows are read at Unfilter's stride,
// without filter bytes.
QImage ToQImage(const Image& image, const std::vector<std::uint8_t>& rows) {
    const Header& h = image.header;
    QImage result(static_cast<int>(h.width), static_cast<int>(h.height), QImage::Format_ARGB32);
    // The QImage is null when its pixel buffer could not be allocated.
    if (result.isNull()) Refuse("brak pamięci na obraz");
    const std::size_t stride = std::size_t{h.width} * h.channels;
    for (std::size_t y = 0; y < h.height; ++y) {
        const std::uint8_t* p = &rows[y * stride];
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(static_cast<int>(y)));
        for (std::size_t x = 0; x < h.width; ++x, p += h.channels) {
            std::uint8_t r = 0, g = 0, b = 0, a = 255;
            switch (h.color) {
                case Grey:
                    r = g = b = p[0];
                    // The key is a 16-bit value compared with an 8-bit sample, so only a key below
                    // 256 can make pixels transparent.
                    if (image.colorKey && (*image.colorKey)[0] == p[0]) a = 0;
                    break;
                case GreyAlpha: r = g = b = p[0]; a = p[1]; break;
                case Rgb:
                    r = p[0], g = p[1], b = p[2];
                    if (image.colorKey && (*image.colorKey)[0] == r && (*image.colorKey)[1] == g &&
                        (*image.colorKey)[2] == b) {
                        a = 0;
                    }
                    break;
                case Rgba: r = p[0], g = p[1], b = p[2], a = p[3]; break;
                case Palette: {
                    // An index past the palette's length is refused rather than read.
                    if (p[0] >= image.palette.size()) Refuse("indeks spoza palety");
                    const auto& entry = image.palette[p[0]];
                    r = entry.r, g = entry.g, b = entry.b, a = entry.a;
                    break;
                }
            }
            line[x] = qRgba(r, g, b, a);
        }
    }
    return result;
}

}  // namespace

QImage DecodePng(std::span<const std::uint8_t> data) {
    const Image image = ReadChunks(data);
    const Header& h = image.header;
    // Each row is one filter byte plus width × channels bytes: a 100×50 RGB image needs (300 + 1)
    // × 50 = 15050 bytes.
    const std::size_t expected = (std::size_t{h.width} * h.channels + 1) * h.height;
    const auto raw = Inflate(image.stream, expected);
    // Unfilter gets exactly `expected` bytes, which is what its indexing relies on.
    return ToQImage(image, Unfilter(raw, h));
}

}  // namespace korvane
