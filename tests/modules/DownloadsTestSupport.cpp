/*
 * Fakes for the download tests. FakeTransport answers each Send from a handler or a reply script
 * and records the requests and time-outs it was given. It hands back a FakeBody that plays the
 * reply out on the shared FakeTiming clock, with stalls, a failed end, a per-read cost and an end
 * callback. CountingTransport wraps any transport to count the body bytes a caller actually reads.
 * FakeCentral serves a map of files plus the installer API's compatibility answer. The manifest
 * helpers give every package entry the sha256 and size of PackageBytes, so packages that
 * FakeCentral publishes verify against the manifest.
 */
#include "DownloadsTestSupport.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneVersion.h"

#include <algorithm>
#include <cstring>

namespace korvane::test {

using std::chrono::milliseconds;

namespace {

class FakeBody : public HttpBodyStream {
public:
    FakeBody(FakeTransport& transport, FakeTiming& timing, FakeReply reply)
        : transport_(transport), timing_(timing), reply_(std::move(reply)) {}

    // Example: a 1000-byte body with stallAfter 400 and 256-byte buffers yields 256, then 144,
    // then nullopt on every later call, and each of those stalled calls advances the clock by its
    // full time-out.
    std::optional<std::size_t> Read(std::span<std::uint8_t> out, milliseconds timeout) override {
        // Every call is recorded, including stalled and final ones, so ReadTimeouts has one entry
        // per Read.
        transport_.RecordRead(timeout, out.size());
        const std::size_t stop = reply_.stallAfter.value_or(reply_.body.size());
        // This is a stall only when the stop point lies inside the body; a stallAfter at or past
        // the body's size plays the whole body.
        if (offset_ >= stop && stop < reply_.body.size()) {
            timing_.Advance(timeout);
            return std::nullopt;
        }
        if (offset_ >= reply_.body.size()) {
            // At the end, brokenAtEnd throws instead of returning 0. Otherwise onEnd runs once,
            // guarded by ended_, and every later call still returns 0.
            if (reply_.brokenAtEnd) throw EKorvaneTransferInterrupted("Natywne pobieranie zostalo przerwane. Ponow probe.");
            if (!ended_ && reply_.onEnd) reply_.onEnd();
            ended_ = true;
            return 0;
        }
        timing_.Advance(reply_.perRead);
        // Copies no more than the buffer, the bytes left before the stop, or the bytes left in the
        // body.
        const std::size_t count = std::min({out.size(), stop - offset_, reply_.body.size() - offset_});
        std::memcpy(out.data(), reply_.body.data() + offset_, count);
        offset_ += count;
        return count;
    }

private:
    FakeTransport& transport_;
    FakeTiming& timing_;
    FakeReply reply_;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

// Turns each %XX hex pair back into a byte, so a request URL can be matched against the plain keys
// in FakeCentral::files. A '%' without two characters after it is kept as it stands.
std::string PercentDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace

// Resetting next_ makes a new script start from its first reply.
void FakeTransport::Script(std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    script_ = std::move(replies);
    next_ = 0;
}

HttpResponse FakeTransport::Send(const HttpRequest& request, milliseconds timeout) {
    FakeReply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        headerTimeouts_.push_back(timeout);
        // A handler takes precedence over the script and leaves next_ untouched. Without a handler
        // the script must not be empty, since at() would then throw std::out_of_range.
        if (!handler) {
            // Clamping to the last index is what makes the final reply repeat.
            reply = script_.at(std::min(next_, script_.size() - 1));
            ++next_;
        }
    }
    // The handler runs outside the lock, so it may call Requests() or other locked members without
    // deadlocking.
    if (handler) reply = handler(request);
    if (reply.sendFailure) throw EKorvaneHttpRequest(std::string(kKorvaneHttpRequestPrefix) + *reply.sendFailure);
    // The clock moves by the whole header time-out before the throw, so retry logic sees the time
    // as spent.
    if (reply.headerTimeout) {
        timing_.Advance(timeout);
        throw EKorvaneTransferInterrupted("Serwer nie odpowiedzial w wyznaczonym czasie. Ponow probe.");
    }
    HttpResponse response;
    response.head.status = reply.status;
    response.head.retryAfter = reply.retryAfter;
    response.head.length = reply.length;
    response.head.certificate = reply.certificate;
    response.head.contentRange = reply.contentRange;
    response.head.etag = reply.etag;
    response.head.lastModified = reply.lastModified;
    // The head fields are copied first because reply is moved into the body stream here.
    response.body = std::make_unique<FakeBody>(*this, timing_, std::move(reply));
    return response;
}

std::vector<HttpRequest> FakeTransport::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<milliseconds> FakeTransport::HeaderTimeouts() const {
    std::lock_guard lock(mutex_);
    return headerTimeouts_;
}

std::vector<milliseconds> FakeTransport::ReadTimeouts() const {
    std::lock_guard lock(mutex_);
    return readTimeouts_;
}

std::size_t FakeTransport::LargestRead() const {
    std::lock_guard lock(mutex_);
    return largestRead_;
}

void FakeTransport::RecordRead(milliseconds timeout, std::size_t size) {
    std::lock_guard lock(mutex_);
    readTimeouts_.push_back(timeout);
    largestRead_ = std::max(largestRead_, size);
}

// Repeats "id-version-i;" with i counting up until at least 1000 bytes exist, so the bytes are the
// same for each id and version pair and differ between versions. The last piece may push the size
// past 1000.
std::string PackageBytes(const std::string& id, const std::string& version) {
    std::string bytes;
    for (int i = 0; bytes.size() < 1000; ++i) bytes += id + "-" + version + "-" + std::to_string(i) + ";";
    return bytes;
}

Json PackageEntry(const std::string& id, const std::string& version, const std::string& fileName) {
    const std::string bytes = PackageBytes(id, version);
    std::string name = fileName;
    // With no file name given, KorvaneSETUP gets a win64 .exe name and every other id a win32 .zip
    // name.
    if (name.empty()) name = id == "KorvaneSETUP" ? "KorvaneSETUP-" + version + "-win64.exe" : id + "-" + version + "-win32.zip";
    Json entry = Json::object();
    entry["file"] = "releases/" + version + "/" + id + "/" + name;
    // The hash and size come from PackageBytes, so whatever serves those bytes at this file path
    // passes verification.
    entry["sha256"] = Sha256Hex(bytes);
    entry["size"] = bytes.size();
    entry["build"] = 17;
    if (id == "KorvaneSETUP") entry["platform"] = "win64";
    return entry;
}

void SetManifestPackage(Json& manifest, const std::string& id, const std::string& file, const std::string& zip,
                        unsigned build) {
    // The office group is a null pointer when there is no school_office, and the loop then skips
    // it. Only groups that already list id are changed.
    for (Json* group : {&manifest["components"],
                        manifest.contains("school_office") ? &manifest["school_office"]["components"] : nullptr}) {
        if (!group || !group->contains(id)) continue;
        (*group)[id]["file"] = file;
        (*group)[id]["sha256"] = Sha256Hex(zip);
        (*group)[id]["size"] = zip.size();
        (*group)[id]["build"] = build;
    }
}

Json MakeManifest(const ManifestOptions& options) {
    const std::string& v = options.version;
    const std::optional<KorvaneVersion> parsed = KorvaneVersion::Parse(v);
    // A version that fails to parse leaves both flags false and gets the pre-0.9.5 package set.
    const bool from095 = parsed && *parsed >= KorvaneVersion::Of(0, 9, 5);
    const bool from098 = parsed && *parsed >= KorvaneVersion::Of(0, 9, 8);
    std::vector<std::string> ids;
    std::vector<std::string> office;
    // The "teaching" profile ignores the version: four components, and an office catalogue of
    // KorvaneTCR, plus KorvaneOffice when officeListsOffice is set.
    if (options.profile == "teaching") {
        ids = {"KorvaneSRV", "KorvaneBRD", "KorvaneONX", "KorvaneSETUP"};
        office = {"KorvaneTCR"};
        if (options.officeListsOffice) office.push_back("KorvaneOffice");
    } else {
        ids = {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP"};
        if (from095) ids.push_back("KorvaneSAL");
        // Example: version "0.9.6" with office left true gives seven components including
        // KorvaneSAL, and an office catalogue of KorvaneTCR and KorvaneOffice. From 0.9.8 the
        // four-package catalogue appears whatever options.office says.
        if (from098) office = {"KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB"};
        else if (from095 && options.office) office = {"KorvaneTCR", "KorvaneOffice"};
    }
    Json manifest = Json::object();
    manifest["schema"] = 1;
    manifest["channel"] = options.channel;
    manifest["version"] = v;
    manifest["installer_protocol"] = 1;
    if (!options.profile.empty()) manifest["profile"] = options.profile;
    if (options.currentOnly) manifest["current_only"] = true;
    manifest["components"] = Json::object();
    for (const auto& id : ids) {
        Json entry = PackageEntry(id, v);
        // Before 0.9.5 the component entries carry no build field, while office entries keep
        // theirs.
        if (!from095) entry.erase("build");
        manifest["components"][id] = entry;
    }
    if (!office.empty()) {
        manifest["school_office"] = Json{{"schema", 1}, {"components", Json::object()}};
        for (const auto& id : office) manifest["school_office"]["components"][id] = PackageEntry(id, v);
    }
    manifest["vps_compatibility"] =
        Json{{"protocol", 1}, {"contract", "vps-2026.10"}, {"sha256", std::string(64, 'c')}};
    return manifest;
}

namespace {

class CountingBody : public HttpBodyStream {
public:
    CountingBody(std::unique_ptr<HttpBodyStream> inner, std::atomic<std::uint64_t>& bytes)
        : inner_(std::move(inner)), bytes_(bytes) {}
    // Only bytes actually returned are counted; a stall (nullopt) or the end (0) adds nothing.
    std::optional<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds timeout) override {
        auto got = inner_->Read(out, timeout);
        if (got) bytes_ += *got;
        return got;
    }

private:
    std::unique_ptr<HttpBodyStream> inner_;
    std::atomic<std::uint64_t>& bytes_;
};

}  // namespace

// The body is wrapped so that bytes counts what the caller reads, not the length the head
// declares.
HttpResponse CountingTransport::Send(const HttpRequest& request, std::chrono::milliseconds timeout) {
    requests.push_back(request);
    HttpResponse response = inner_.Send(request, timeout);
    statuses.push_back(response.head.status);
    response.body = std::make_unique<CountingBody>(std::move(response.body), bytes);
    return response;
}

// Clears everything recorded so a later phase, such as a resumed download, is measured alone.
void CountingTransport::Clear() {
    requests.clear();
    statuses.clear();
    bytes = 0;
}

// Publish always stores PackageBytes at each entry's file path. After SetManifestPackage changes
// an entry, the test must put its own bytes in files for that path, or verification fails.
void FakeCentral::Publish(const std::string& path, const Json& manifest) {
    files[path] = WriteJson(manifest);
    auto add = [&](const Json& components) {
        for (auto it = components.begin(); it != components.end(); ++it) {
            const std::string file = it.value()["file"];
            const std::string id = it.key();
            files[file] = PackageBytes(id, manifest["version"].get<std::string>());
        }
    };
    add(manifest["components"]);
    if (manifest.contains("school_office")) add(manifest["school_office"]["components"]);
}

FakeReply FakeCentral::Answer(const HttpRequest& request) {
    const std::string origin = DefaultKorvaneOrigin();
    if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(origin)) {
        ++compatibilityCalls;
        // The request body must parse as JSON, because the optional is dereferenced unchecked.
        Json question = *TryParseJson(request.body);
        if (!compatibilityCode.empty()) {
            return FakeReply{.status = 409, .body = WriteJson(Json{{"ok", false}, {"code", compatibilityCode}})};
        }
        // The answer echoes the question without its "action" and adds the success fields.
        Json reply = question;
        reply.erase("action");
        reply["ok"] = true;
        reply["compatible"] = true;
        reply["protocol"] = 1;
        return FakeReply{.status = 200, .body = WriteJson(reply)};
    }
    if (request.method == "GET" && request.url.starts_with(origin)) {
        // The rest of the URL after the origin, percent-decoded, must equal a files key exactly,
        // or the request gets the 404 below.
        auto found = files.find(PercentDecode(request.url.substr(origin.size())));
        if (found != files.end()) {
            return FakeReply{.status = 200, .body = found->second,
                             .length = static_cast<std::int64_t>(found->second.size())};
        }
    }
    return FakeReply{.status = 404, .body = "{}"};
}

}  // namespace korvane::test
