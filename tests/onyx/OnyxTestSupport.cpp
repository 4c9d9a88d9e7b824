/*
 * Serves a tablet-app release from memory. Publish stores replies for a release's release.json,
 * its by-server snapshot and its APK, keyed by full URL. The transport handler set in the
 * constructor records every requested URL. Posts to the installer API are answered from the
 * scripted compatibility queue in order, or by echoing the question once the queue is empty. Any
 * other URL gets its published reply, or 404 if nothing was published there.
 */
#include "tests/onyx/OnyxTestSupport.h"

#include "common/Sha256.h"

namespace korvane::test {

Json OnyxReleaseJson(const OnyxRelease& release) {
    const std::string& v = release.version;
    Json onx = Json::object();
    onx["sha256"] = Sha256Hex(release.apk);
    // size is the APK string's length; with OnyxRelease's defaults it is 4000 + 10 = 4010.
    onx["size"] = release.apk.size();
    onx["build"] = release.build;
    onx["file"] = "releases/" + v + "/KorvaneONX/KorvaneONX-" + v + ".apk";
    Json srv = Json::object();
    srv["sha256"] = release.srvSha;
    Json manifest = Json::object();
    manifest["version"] = v;
    manifest["components"] = Json::object({{"KorvaneSRV", srv}, {"KorvaneONX", onx}});
    // vps_compatibility is the same fixed object for every release.
    manifest["vps_compatibility"] =
        Json::object({{"protocol", 1}, {"contract", "vps-2026.10"}, {"sha256", std::string(64, 'e')}});
    return manifest;
}

OnyxCentral::OnyxCentral() {
    transport.handler = [this](const HttpRequest& request) {
        urls.push_back(request.url);
        if (request.url == kOnyxApi) {
            // A body that does not parse becomes an empty object, which is still recorded and
            // answered.
            Json question = TryParseJson(request.body).value_or(Json::object());
            questions.push_back(question);
            if (compatibility.empty()) return Echo(question);
            FakeReply reply = compatibility.front();
            compatibility.pop_front();
            return reply;
        }
        auto found = files.find(request.url);
        // Any URL not published gets status 404 with body "{}".
        if (found == files.end()) return FakeReply{.status = 404, .body = "{}"};
        return found->second;
    };
}

void OnyxCentral::Publish(const OnyxRelease& release) {
    const std::string v = release.version;
    Json manifest = OnyxReleaseJson(release);
    // The same manifest is served both as release.json and under by-server/<srvSha>.json.
    files[std::string(kOnyxBase) + "/releases/" + v + "/release.json"] = FakeReply{.body = WriteJson(manifest)};
    files[std::string(kOnyxBase) + "/releases/" + v + "/by-server/" + release.srvSha + ".json"] =
        FakeReply{.body = WriteJson(manifest)};
    files[std::string(kOnyxBase) + "/releases/" + v + "/KorvaneONX/KorvaneONX-" + v + ".apk"] =
        FakeReply{.body = release.apk, .length = static_cast<std::int64_t>(release.apk.size())};
}

FakeReply OnyxCentral::Echo(const Json& question) {
    Json answer = question;
    // The echo drops action, keeps every other field of the question, and adds ok, compatible and
    // protocol 1.
    answer.erase("action");
    answer["ok"] = true;
    answer["compatible"] = true;
    answer["protocol"] = 1;
    return FakeReply{.body = WriteJson(answer)};
}

}  // namespace korvane::test
