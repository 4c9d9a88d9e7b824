/*
 * Hands out program pictures by id, decoding each embedded PNG on first request and keeping it in
 * a static array of slots ordered like kProgramPictureCodes. ProgramPicture fills the cache and
 * passes decoding errors on. DrawProgramPicture catches those errors and paints the image
 * stretched into a square.
 */
#include "window/uKorvaneProgramImages.h"

#include "window/uKorvanePng.h"
#include "window/uSetupComponents.h"

#include <QPainter>
#include <QRect>

#include <array>
#include <exception>
#include <iterator>
#include <optional>

namespace korvane {

namespace {

constexpr std::size_t kSlotCount = std::size(kProgramPictureCodes);

std::optional<std::size_t> SlotOf(std::string_view code) {
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        if (kProgramPictureCodes[i] == code) return i;
    }
    return std::nullopt;
}

// Used on the interface thread only.
std::array<std::optional<QImage>, kSlotCount>& Cache() {
    static std::array<std::optional<QImage>, kSlotCount> cache;
    return cache;
}

}  // namespace

const QImage* ProgramPicture(std::string_view id) {
    const auto code = ProgramPictureCode(id);
    const auto slot = SlotOf(code);
    if (!slot) return nullptr;
    auto& cached = Cache()[*slot];
    // If DecodePng throws, nothing is assigned, so the slot stays empty and the next call decodes
    // again.
    if (!cached) cached = DecodePng(ProgramPictureData(code));
    // The pointer stays valid while the program runs, because the shown code never clears a filled
    // slot of the static cache.
    return &*cached;
}

bool DrawProgramPicture(QPainter& canvas, const QRect& square, std::string_view id) {
    const QImage* picture = nullptr;
    try {
        picture = ProgramPicture(id);
    } catch (const std::exception&) {
        // An empty slot: the line's text still shows the program.
        return false;
    }
    if (picture == nullptr || square.isEmpty()) return false;
    // save and restore keep the smoothing hint from leaking into the caller's later painting.
    canvas.save();
    canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);
    canvas.drawImage(square, *picture);
    canvas.restore();
    return true;
}

}  // namespace korvane
