#pragma once
// The installer's own release channel: the built-in channel resource, then
// "KorvaneSETUP.ini" beside the executable, then "--channel=" arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view kBadChannelResource =
    "Nieprawidłowy kanał w pliku instalatora. Pobierz aktualny SETUP.";

// `resource`: the text of KORVANE_SETUP_CHANNEL, nothing when absent;
// `ini`: the text of KorvaneSETUP.ini, nothing when absent. Returns "beta"
// or "stable"; throws SetupError(kBadChannelResource) for a resource that
// names neither.
std::string SelectSetupChannel(const std::optional<std::string>& resource, const std::optional<std::string>& ini,
                               const std::vector<std::string>& arguments);

// The built-in channel resource of the running executable and the INI file
// beside it, each nothing when absent.
struct SetupChannelSources {
    std::optional<std::string> resource, ini;
};
SetupChannelSources ReadOwnSetupChannelSources();

// SelectSetupChannel over the running executable's own sources.
std::string OwnSetupChannel(const std::vector<std::string>& arguments);

}  // namespace korvane
