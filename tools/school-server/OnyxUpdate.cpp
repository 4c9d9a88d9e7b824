/*
 * Reads a JSON request file of at most one megabyte, answers its "check" or "approve" action, and
 * always writes an {ok, error, result} object to the result file, even when the request cannot be
 * read or parsed.
 */
#include "tools/school-server/OnyxUpdate.h"

#include "common/Json.h"
#include "platform/Files.h"

namespace korvane::srv {

int RunOnyxUpdate(const std::filesystem::path& request, const std::filesystem::path& result) {
    Json answer{{"ok", false}, {"error", ""}, {"result", nullptr}};
    // A missing, unreadable or oversized file yields no text, which lands in the same error branch
    // as malformed JSON or a non-object.
    const auto text = platform::ReadFileLimited(request, 1024 * 1024);
    const auto json = text ? TryParseJson(*text) : std::nullopt;
    if (!json || !json->is_object()) {
        answer["error"] = "Nieprawidłowe żądanie aktualizacji ONYX.";
    } else if (JsonString(*json, "action") == "check") {
        answer["ok"] = true;
        answer["result"] = Json{{"available", false}, {"version", JsonString(*json, "version")},
                                {"items", Json::array()}};
    } else if (JsonString(*json, "action") == "approve") {
        answer["ok"] = true;
        answer["result"] = Json{{"available", false}, {"version", JsonString(*json, "version")},
                                {"items", Json::array()},
                                {"approved", json->contains("items") ? (*json)["items"] : Json::array()}};
    } else {
        answer["error"] = "Nieznana akcja aktualizacji ONYX.";
    }
    platform::WriteFileAtomic(result, answer.dump(2) + "\n");
    // Exit code 0 only for a known action; every other case still writes the file and returns 1.
    return JsonIsTrue(answer, "ok") ? 0 : 1;
}

}  // namespace korvane::srv
