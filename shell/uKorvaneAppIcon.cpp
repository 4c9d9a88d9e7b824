/*
 * Turns the running executable's version block into the text shown in window captions: a block
 * that is missing, too short or has the wrong signature gives kWorkingBuild; otherwise it gives
 * the four version numbers, plus the task string when that string is longer than one UTF-16 unit.
 */
#include "shell/uKorvaneAppIcon.h"

#include "common/Utf.h"
#include "platform/Process.h"


namespace korvane {
namespace {

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedPartSize = 52;

}  // namespace

std::string BuildIdentityText(const std::optional<platform::VersionBlock>& block) {
    if (!block || block->fixedSize < kFixedPartSize || block->signature != kFixedSignature) {
        return kWorkingBuild;
    }
    std::string text = std::to_string(block->Major()) + "." + std::to_string(block->Minor()) + "." +
                       std::to_string(block->Release()) + " — build " + std::to_string(block->Build());
    if (auto table = block->strings.find("040904b0"); table != block->strings.end()) {
        if (auto task = table->second.find("KorvaneTask");
            task != table->second.end() && Utf16Length(task->second) > 1) {
            text += " · " + task->second;
        }
    }
    return text;
}

const std::string& OwnBuildIdentity() {
    // A function-local static, so the executable's block is read and formatted on the first call
    // only, and every later call returns that same string.
    static const std::string identity =
        BuildIdentityText(platform::ReadVersionBlock(platform::SelfExecutable()));
    return identity;
}

}  // namespace korvane
