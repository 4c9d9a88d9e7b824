/*
 * Turns log entries into the small progress document the setup window reads. Offer filters each
 * entry, records the latest status for each stage, and hands the whole JSON to the sink. SetPath
 * or SetSink installs that sink, and each of them also clears the recorded steps.
 */
#include "modules/SetupLog/KorvaneProgress.h"

#include "common/Utf.h"
#include "platform/Files.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace korvane {

namespace {

constexpr std::size_t kStageLimit = 80;

// Allows only 1 to 80 ASCII letters, digits and hyphens, so no other text can reach the progress
// file.
bool IsStageName(std::string_view stage) {
    if (stage.empty() || stage.size() > kStageLimit) {
        return false;
    }
    return std::all_of(stage.begin(), stage.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Recovery and cleanup stages must never replace the failed main step in the
// window's picture.
bool IsHiddenStage(std::string_view stage) {
    return StartsWithIgnoreAsciiCase(stage, "cleanup-") || StartsWithIgnoreAsciiCase(stage, "restart-owned-");
}

bool IsProgressStatus(std::string_view status) {
    // The comparison is case-sensitive, so "ok" is passed over.
    static constexpr std::array<std::string_view, 4> kStatuses{"START", "OK", "ERROR", "INTERRUPTED"};
    return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

}  // namespace

void KorvaneProgressWriter::SetPath(std::filesystem::path path) {
    // An empty sink makes every later Offer return at once.
    if (path.empty()) {
        SetSink({});
        return;
    }
    SetSink([path = std::move(path)](std::string_view json) { platform::WriteFileAtomic(path, json, ".tmp"); });
}

void KorvaneProgressWriter::SetSink(KorvaneProgressSink sink) {
    sink_ = std::move(sink);
    steps_ = Json::object();
}

void KorvaneProgressWriter::Offer(std::string_view stage, std::string_view status) noexcept {
    if (!sink_ || !IsStageName(stage) || IsHiddenStage(stage) || !IsProgressStatus(status)) {
        return;
    }
    try {
        // The step is recorded before the write, so if the sink throws it stays in steps_ and goes
        // out with the next rewrite. For example, "download" START and then OK writes steps
        // {"download":"OK"}.
        steps_[std::string(stage)] = status;
        Json progress = Json::object();
        progress["stage"] = stage;
        progress["status"] = status;
        progress["steps"] = steps_;
        sink_(WriteJson(progress));
    } catch (...) {
        // The real error, if any, belongs to the caller; a stale picture is harmless.
    }
}

}  // namespace korvane
