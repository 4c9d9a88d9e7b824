/*
 * Decides whether the installer follows the beta or the stable release channel by layering three
 * sources, each able to override the one before it. ReadOwnSetupChannelSources collects the raw
 * resource bytes and the INI text from the running executable. SelectSetupChannel applies the
 * precedence, and OwnSetupChannel chains the two.
 */
#include "backend/uSetupChannel.h"

#include "common/Errors.h"
#include "common/Ini.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"

namespace korvane {
namespace {

// The read bound passed for KorvaneSETUP.ini.
constexpr std::uintmax_t kIniLimit = 65536;

}  // namespace

std::string SelectSetupChannel(const std::optional<std::string>& resource, const std::optional<std::string>& ini,
                               const std::vector<std::string>& arguments) {
    // With no resource, no INI value and no switch, the result is "stable".
    std::string channel = "stable";
    if (resource) {
        channel = AsciiLower(Trim(*resource));
        // The resource is trimmed and lower-cased before the check, so " Beta\n" is accepted. Any
        // other value throws instead of falling back.
        if (channel != "beta" && channel != "stable") throw SetupError(std::string(kBadChannelResource));
    }
    if (ini) {
        // The INI value is taken as written and is not validated. Anything other than "beta" in
        // some letter case then means stable: "Beta" gives beta, "nightly" gives stable.
        if (auto value = FindIniValue(*ini, "updates", "channel")) channel = *value;
    }
    bool beta = EqualsIgnoreAsciiCase(channel, "beta");
    // The last switch wins: "--channel=beta --channel=stable" yields stable. Other spellings such
    // as "--channel=Beta" are ignored.
    for (const auto& argument : arguments) {
        if (argument == "--channel=beta") beta = true;
        if (argument == "--channel=stable") beta = false;
    }
    return beta ? "beta" : "stable";
}

SetupChannelSources ReadOwnSetupChannelSources() {
    const auto exe = platform::SelfExecutable();
    SetupChannelSources sources;
    if (auto table = platform::ReadResourceTable(exe)) {
        // The resource bytes are copied verbatim into the text.
        if (auto data = table->Find("RT_RCDATA", "KORVANE_SETUP_CHANNEL")) sources.resource.emplace(data->begin(), data->end());
    }
    sources.ini = platform::ReadFileLimited(exe.parent_path() / "KorvaneSETUP.ini", kIniLimit);
    return sources;
}

std::string OwnSetupChannel(const std::vector<std::string>& arguments) {
    const SetupChannelSources sources = ReadOwnSetupChannelSources();
    return SelectSetupChannel(sources.resource, sources.ini, arguments);
}

}  // namespace korvane
