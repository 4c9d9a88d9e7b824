#include "backend/uSetupChannel.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"

namespace korvane {
namespace {

constexpr std::uintmax_t kIniLimit = 65536;

}  // namespace

std::optional<std::string> IniValue(std::string_view original, std::string_view section, std::string_view key) {
    const std::string clean = StripUtf8Bom(original);
    const std::string_view text = clean;
    bool inSection = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = Trim(text.substr(start, end == std::string_view::npos ? end : end - start));
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            inSection = close != std::string_view::npos && EqualsIgnoreAsciiCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (EqualsIgnoreAsciiCase(Trim(line.substr(0, equals)), key)) return std::string(Trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::string SelectSetupChannel(const std::optional<std::string>& resource, const std::optional<std::string>& ini,
                               const std::vector<std::string>& arguments) {
    std::string channel = "stable";
    if (resource) {
        channel = AsciiLower(Trim(*resource));
        if (channel != "beta" && channel != "stable") throw SetupError(std::string(kBadChannelResource));
    }
    if (ini) {
        if (auto value = IniValue(*ini, "updates", "channel")) channel = *value;
    }
    bool beta = EqualsIgnoreAsciiCase(channel, "beta");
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
