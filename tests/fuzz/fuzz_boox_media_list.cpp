// The tablet's "Download" media list as BOOXDrop answers it, read for the
// path of the uploaded APK that is then read back from the tablet.
//
// Oracle: only SetupError refuses; a path found is the text `path` of an
// entry of data.list, its last part (after "/" or "\") is the APK's name in
// any letter case, no earlier entry qualifies, and entries appended after
// it or of another shape change nothing.
// korvane-fuzz-libs: korvane_onyx
#include "common/Errors.h"
#include "common/Json.h"
#include "onyx/uSetupBooxDrop.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using korvane::Json;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_boox_media_list: %s\n", what);
        std::abort();
    }
}

std::optional<std::string> Find(const Json& answer) {
    try {
        return korvane::onyx::FindBooxDropUpload(answer);
    } catch (const korvane::SetupError&) {
        return std::nullopt;
    }
}

bool IsApkName(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    constexpr std::string_view apk = "korvaneonx.apk";
    if (name.size() != apk.size()) return false;
    for (std::size_t i = 0; i < apk.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
        if (c != apk[i]) return false;
    }
    return true;
}

const Json* List(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return nullptr;
    const auto list = data->find("list");
    return list != data->end() && list->is_array() ? &*list : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<Json> parsed = korvane::TryParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;  // the fetch refuses anything but an object
    const Json& answer = *parsed;
    const std::optional<std::string> found = Find(answer);
    const Json* list = List(answer);
    if (!list) {
        Require(!found, "a path without a list");
        return 0;
    }
    std::optional<std::string> first;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        if (path == entry.end() || !path->is_string()) continue;
        if (IsApkName(path->get_ref<const std::string&>())) {
            first = path->get<std::string>();
            break;
        }
    }
    Require(found == first, "not the first entry named as the APK");

    Json longer = answer;
    Json& entries = longer["data"]["list"];
    entries.push_back(Json{{"path", "/storage/emulated/0/Download/KorvaneONX.apk"}});
    entries.push_back(Json{{"path", 7}});
    entries.push_back("KorvaneONX.apk");
    const std::optional<std::string> again = Find(longer);
    Require(again == (found ? found : std::optional<std::string>("/storage/emulated/0/Download/KorvaneONX.apk")),
            "a later entry changed the path");
    return 0;
}
