#pragma once
// The progress file the setup window polls: {"stage","status","steps"},
// rewritten whole and replaced atomically at every accepted entry. It carries
// stage names and statuses only.
#include "common/Json.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace korvane {

// Replaces the progress file with the given text; may throw.
using KorvaneProgressSink = std::function<void(std::string_view json)>;

class KorvaneProgressWriter {
public:
    // Sets the file (empty: no progress is written) and forgets every step.
    void SetPath(std::filesystem::path path);
    // The same for a file written by the caller's own means (an elevated
    // worker writes it through the work folder's descriptor); empty: none.
    void SetSink(KorvaneProgressSink sink);

    // Accepts a stage matching ^[a-zA-Z0-9-]{1,80}$ that does not begin with
    // "cleanup-" or "restart-owned-" (any letter case) with the status
    // "START", "OK", "ERROR" or "INTERRUPTED", and rewrites the file. Anything
    // else is passed over. A display-only update never fails its caller:
    // write failures are dropped.
    void Offer(std::string_view stage, std::string_view status) noexcept;

private:
    KorvaneProgressSink sink_;
    Json steps_ = Json::object();  // stage -> latest status, in order of first appearance
};

}  // namespace korvane
