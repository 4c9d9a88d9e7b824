/*
 * Converts an installation run's answer between the InstallAnswer struct and JSON text.
 * WriteInstallAnswer puts an "ok" flag first, followed by either the result or the failure's three
 * text fields, and adds the log pair only when a log path is set. ParseInstallAnswer reads that
 * text back and tolerates missing or wrongly typed members by leaving them empty.
 */
#include "backend/uSetupAnswer.h"

#include "common/Errors.h"

namespace korvane {
namespace {

// An absent or non-string member gives an empty string instead of throwing, so a number in "error"
// reads as no message.
std::string TextMember(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string WriteInstallAnswer(const InstallAnswer& answer) {
    Json json = Json::object();
    json["ok"] = answer.result.Ok();
    if (answer.result.Ok()) {
        json["result"] = answer.result.Value();
    } else {
        const Failure& failure = answer.result.Error();
        json["error"] = failure.message;
        json["retry_state"] = failure.retryState;
        json["api_code"] = failure.apiCode;
    }
    // logRun is written only together with a non-empty logPath; a run name without a path is
    // dropped.
    if (!answer.logPath.empty()) {
        json["log_path"] = answer.logPath;
        json["log_run"] = answer.logRun;
    }
    return WriteJson(json);
}

InstallAnswer ParseInstallAnswer(std::string_view text) {
    auto json = TryParseJson(text);
    if (!json || !json->is_object()) throw SetupError("Nieprawidłowy wynik instalatora.");
    InstallAnswer answer;
    if (JsonIsTrue(*json, "ok")) {
        const auto result = json->find("result");
        // A success without "result" becomes a default Json().
        answer.result = result == json->end() ? Json() : std::move(*result);
    } else {
        Failure failure;
        failure.message = TextMember(*json, "error");
        // A missing or empty state leaves Failure's own default retryState in place.
        if (std::string state = TextMember(*json, "retry_state"); !state.empty()) failure.retryState = std::move(state);
        failure.apiCode = TextMember(*json, "api_code");
        answer.result = std::move(failure);
    }
    // The log members are read for both success and failure, as the writer emits them.
    answer.logPath = TextMember(*json, "log_path");
    answer.logRun = TextMember(*json, "log_run");
    return answer;
}

}  // namespace korvane
