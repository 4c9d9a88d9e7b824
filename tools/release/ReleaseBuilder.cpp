/*
 * Builds one release into a download area and publishes channel pointers. ParseReleaseSpec turns
 * comma-separated text into a ReleaseSpec, and BuildRelease runs a Builder on it. The Builder
 * checks the shape against the version and picks the package ids. For each id it either makes,
 * stamps and publishes a new package or, in a correction, copies the earlier entry. Packages are
 * made in a private staging folder under the download area and renamed into releases/{version}/;
 * Build ends by writing the by-server snapshot and the current release.json, which PublishPointer
 * later copies to {channel}.json without its current_only flag.
 */
#include "tools/release/ReleaseBuilder.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "tools/release/DatabasePayload.h"
#include "tools/release/Package.h"
#include "tools/release/Stamp.h"
#include "tools/release/ZipWriter.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace korvane::release {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kOfficeFull{"KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB"};

std::array<unsigned, 3> ParseVersion(const std::string& version) {
    // Three dot-separated decimal numbers without leading zeros: "0.9.8" and "10.0.0" match, while
    // "0.09.8" and "0.9" throw. Group 0 is the whole match, so the parts come from groups 1 to 3.
    static const Regex pattern(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
    const auto groups = pattern.Search(version);
    if (!groups) throw SetupError("Nieprawidłowa wersja wydania: " + version);
    std::array<unsigned, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& digits = (*groups)[i + 1];
        std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    }
    return parts;
}

bool AtLeast(const std::array<unsigned, 3>& v, unsigned a, unsigned b, unsigned c) {
    // Arrays compare lexicographically, so 0.10.0 is at least 0.9.8 because 10 > 9 in the second
    // place, whatever the third.
    return std::array<unsigned, 3>{v[0], v[1], v[2]} >= std::array<unsigned, 3>{a, b, c};
}

struct ShapeIds {
    std::vector<std::string> components;
    std::vector<std::string> office;
};

// Components are the packages at the top of release.json and office those under school_office;
// every shape lists KorvaneSRV among components, which Build relies on.
ShapeIds IdsOf(const ReleaseSpec& spec) {
    const std::vector<std::string> legacy{"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX",
                                          "KorvaneSETUP"};
    auto withSal = legacy;
    withSal.push_back("KorvaneSAL");
    switch (spec.shape) {
        case Shape::Legacy: return {legacy, {}};
        case Shape::Sal: return {withSal, {}};
        case Shape::Office: return {withSal, {"KorvaneTCR", "KorvaneOffice"}};
        case Shape::Full: return {withSal, kOfficeFull};
        case Shape::Teaching: {
            std::vector<std::string> office{"KorvaneTCR"};
            if (spec.teachingOffice) office.push_back("KorvaneOffice");
            return {{"KorvaneSRV", "KorvaneBRD", "KorvaneONX", "KorvaneSETUP"}, office};
        }
    }
    return {};
}

void CheckShape(const ReleaseSpec& spec, const std::array<unsigned, 3>& v) {
    // Each shape fits one version range: Legacy below 0.9.5, Sal and Office from 0.9.5 up to but
    // not including 0.9.8, Full and Teaching from 0.9.8. For example, 0.9.6 with shape full
    // throws.
    const bool from095 = AtLeast(v, 0, 9, 5);
    const bool from098 = AtLeast(v, 0, 9, 8);
    const bool fits = (spec.shape == Shape::Legacy && !from095) ||
                      ((spec.shape == Shape::Sal || spec.shape == Shape::Office) && from095 && !from098) ||
                      ((spec.shape == Shape::Full || spec.shape == Shape::Teaching) && from098);
    if (!fits) throw SetupError("Kształt wydania nie pasuje do wersji " + spec.version + ".");
    // The build is added to a value multiplied by 10000 for the APK version code, so a build above
    // 9999 would run into the digits of the patch number.
    if (spec.build < 1 || spec.build > 9999) throw SetupError("Build wydania musi mieć wartość 1–9999.");
}

std::string PackageName(const std::string& id, const std::string& version) {
    // The ONX package is an APK, SETUP a bare executable and every other package a ZIP, e.g.
    // KorvaneSAL-0.9.8-win32.zip.
    if (id == "KorvaneONX") return "KorvaneONX-" + version + ".apk";
    if (id == "KorvaneSETUP") return "KorvaneSETUP-" + version + "-win32.exe";
    return id + "-" + version + "-win32.zip";
}

std::map<std::string, std::string> VersionStrings(const std::string& name) {
    return {{"CompanyName", "KORVANE"}, {"FileDescription", name}, {"ProductName", "KORVANE"},
            {"InternalName", name}, {"OriginalFilename", name + ".exe"}};
}

class Builder {
public:
    // spec and inputs are held by reference and must outlive the Builder. staging_ is declared
    // after downloads_ and v_, so it is built from an initialised downloads_, and a bad version
    // throws before any folder is made.
    Builder(const ReleaseSpec& spec, const ReleaseInputs& inputs, fs::path downloads)
        : spec_(spec), inputs_(inputs), downloads_(std::move(downloads)), v_(ParseVersion(spec.version)),
          staging_(downloads_ / (".staging-" + NewGuid().Hex32())) {
        fs::create_directories(staging_);
    }
    // Removes the staging folder with whatever is left in it, also when Build throws; errors are
    // ignored because a destructor must not throw.
    ~Builder() {
        std::error_code ignored;
        fs::remove_all(staging_, ignored);
    }

    Json Build();

private:
    std::string Stamped(const fs::path& source, const std::string& name);
    fs::path MakePackage(const std::string& id);
    Json Publish(const std::string& id, const fs::path& built);

    const ReleaseSpec& spec_;
    const ReleaseInputs& inputs_;
    fs::path downloads_;
    std::array<unsigned, 3> v_;
    fs::path staging_;
};

// Stamps a copy of source with the release version and the name's strings, then returns its bytes.
// The copy gets a fresh random name in staging, so two stamps of one name never share a file, and
// it is removed once read.
std::string Builder::Stamped(const fs::path& source, const std::string& name) {
    StampRequest request;
    request.source = source;
    request.target = staging_ / (name + "-" + NewGuid().Hex32() + ".exe");
    // The four-part file version: release 0.9.8 with build 12 becomes 0.9.8.12.
    request.version = {v_[0], v_[1], v_[2], static_cast<unsigned>(spec_.build)};
    request.strings = VersionStrings(name);
    request.objcopy = inputs_.objcopy;
    StampProgram(request);
    auto content = ReadWholeFile(request.target);
    fs::remove(request.target);
    return content;
}

fs::path Builder::MakePackage(const std::string& id) {
    const auto out = staging_ / PackageName(id, spec_.version);
    const int build = spec_.build;
    // The ONX package is a ZIP with one text manifest. Its versionCode for 0.9.8 build 12 is
    // (0*1000000 + 9*1000 + 8 + 100) * 10000 + 12 = 91080012, the same number Publish writes as
    // version_code.
    if (id == "KorvaneONX") {
        // A stand-in APK: an archive naming the Android version of the release.
        const long long versionCode =
            (static_cast<long long>(v_[0]) * 1000000 + v_[1] * 1000 + v_[2] + 100) * 10000 + build;
        ZipWriter apk(out);
        apk.Add("AndroidManifest.txt", "package=pl.korvane.onx\nversionName=" + spec_.version +
                                           "\nversionCode=" + std::to_string(versionCode) + "\n");
        apk.Close();
        return out;
    }
    if (id == "KorvaneSETUP") {
        // Without a setup input the ADM program is stamped under the name KorvaneSETUP, so the
        // executable still carries the release version.
        const auto source = inputs_.setup.empty() ? inputs_.programs / "KorvaneADM.exe" : inputs_.setup;
        platform::WriteFileAtomic(out, Stamped(source, "KorvaneSETUP"));
        return out;
    }
    std::vector<PackageFile> files;
    if (id == "KorvaneSRV") {
        // The server ZIP holds the stamped server, KorvaneTls stamped from the ADM program, a
        // backup worker and the database payload of the chosen schema.
        files.push_back({"KorvaneSRV.exe", Stamped(inputs_.srv, "KorvaneSRV"), 0755});
        files.push_back({"KorvaneTls.exe", Stamped(inputs_.programs / "KorvaneADM.exe", "KorvaneTls"), 0755});
        // Without a backup input the worker is a shell script that prints its message to stderr
        // and exits with 1 on every run.
        files.push_back({"backup/KorvaneBackup.exe",
                         inputs_.backup.empty()
                             ? std::string("#!/bin/sh\n"
                                           "echo 'KorvaneBackup.exe: kopie w folderze kopii nie sa jeszcze obslugiwane "
                                           "w tym wydaniu.' >&2\n"
                                           "exit 1\n")
                             : ReadWholeFile(inputs_.backup),
                         0755});
        for (auto& file : DatabasePayloadFiles(spec_.schema)) files.push_back(std::move(file));
    } else {
        // Every other ZIP package holds its own program from the programs folder, stamped under
        // its id.
        files.push_back({id + ".exe", Stamped(inputs_.programs / (id + ".exe"), id), 0755});
        if (id == "KorvaneSAL") {
            files.push_back({"sal-capabilities.json",
                             WriteJson(Json{{"schema", 1}, {"windows_watchdog", true}, {"machine_identity", true},
                                            {"automatic_updates", true}}),
                             0644});
        }
    }
    WritePackage(out, files, spec_.version, build);
    return out;
}

// Moves the built package to its published place and returns its entry.
// A published file is never replaced by other bytes: a corrected build goes
// to a folder of its build number (the APK's name is fixed, so it cannot).
Json Builder::Publish(const std::string& id, const fs::path& built) {
    // Hashed before the rename moves the file away; an existing target with equal bytes is simply
    // replaced by the same content.
    const auto sha = Sha256FileHex(built);
    const auto size = fs::file_size(built);
    const auto name = PackageName(id, spec_.version);
    std::string relative = "releases/" + spec_.version + "/" + id + "/" + name;
    auto target = downloads_ / relative;
    // On a clash, e.g. 0.9.8 build 3 of SAL, the package goes to
    // releases/0.9.8/KorvaneSAL/3/KorvaneSAL-0.9.8-win32.zip. If that path also holds other bytes,
    // nothing is moved and Build throws.
    if (fs::exists(target) && Sha256FileHex(target) != sha) {
        if (id == "KorvaneONX") throw SetupError("Opublikowany APK " + relative + " ma inne bajty; nie nadpisano go.");
        relative = "releases/" + spec_.version + "/" + id + "/" + std::to_string(spec_.build) + "/" + name;
        target = downloads_ / relative;
        if (fs::exists(target) && Sha256FileHex(target) != sha) {
            throw SetupError("Opublikowany plik " + relative + " ma inne bajty; nie nadpisano go.");
        }
    }
    fs::create_directories(target.parent_path());
    // Staging lives under the download area, so this rename stays within it and leaves nothing of
    // the package in staging.
    fs::rename(built, target);
    Json entry{{"file", relative}, {"sha256", sha}, {"size", size}};
    if (spec_.shape != Shape::Legacy) entry["build"] = spec_.build;
    if (id == "KorvaneSETUP") entry["platform"] = "win32";
    if (id == "KorvaneONX") {
        entry["version_code"] =
            (static_cast<long long>(v_[0]) * 1000000 + v_[1] * 1000 + v_[2] + 100) * 10000 + spec_.build;
    }
    return entry;
}

Json Builder::Build() {
    // Checked again here because BuildRelease can be given a spec that did not come from
    // ParseReleaseSpec.
    CheckShape(spec_, v_);
    const auto ids = IdsOf(spec_);
    const auto currentPath = downloads_ / "releases" / spec_.version / "release.json";

    Json previous;
    // A correction needs the version's current release.json; a missing, unreadable or non-object
    // file stops the build.
    if (!spec_.correct.empty()) {
        const auto text = platform::ReadFileLimited(currentPath, 1024 * 1024);
        const auto json = text ? TryParseJson(*text) : std::nullopt;
        if (!json || !json->is_object()) throw SetupError("Brak wydania " + spec_.version + " do poprawienia.");
        previous = *json;
    }
    // Looks for a package that is not rebuilt at the top level first and then under school_office;
    // an id absent from both throws.
    const auto previousEntry = [&previous](const std::string& id) -> Json {
        if (previous.contains("components") && previous["components"].contains(id)) return previous["components"][id];
        if (previous.contains("school_office") && previous["school_office"]["components"].contains(id)) {
            return previous["school_office"]["components"][id];
        }
        throw SetupError("Poprawiane wydanie nie ma paczki " + id + ".");
    };
    // With no correction list every package is rebuilt. With one, only the listed ids are:
    // correct=KorvaneSAL rebuilds SAL and copies all other entries unchanged.
    const auto entryFor = [&](const std::string& id) {
        const bool rebuild = spec_.correct.empty() ||
                             std::find(spec_.correct.begin(), spec_.correct.end(), id) != spec_.correct.end();
        return rebuild ? Publish(id, MakePackage(id)) : previousEntry(id);
    };

    Json components = Json::object();
    for (const auto& id : ids.components) components[id] = entryFor(id);
    Json office = Json::object();
    for (const auto& id : ids.office) office[id] = entryFor(id);
    // Every shape lists KorvaneSRV among components, so its entry and hash exist here; the hash
    // also names the by-server snapshot below.
    const auto srvSha = components["KorvaneSRV"]["sha256"].get<std::string>();

    // Earlier server builds whose database files this set accepts, and from
    // which its full SQL upgrade is meant: every other version published here,
    // and the build this one corrects.
    Json compatible = Json::array();
    Json sqlFrom = Json::array();
    // Only a correction inherits compatible hashes. The earlier list is kept, and the replaced
    // server's hash is appended once unless it equals the new hash.
    if (!previous.is_null()) {
        if (previous.contains("compatible_srv_sha256")) compatible = previous["compatible_srv_sha256"];
        const auto old = previous["components"]["KorvaneSRV"]["sha256"].get<std::string>();
        if (old != srvSha && std::find(compatible.begin(), compatible.end(), old) == compatible.end()) {
            compatible.push_back(old);
        }
    }
    const auto releasesDir = downloads_ / "releases";
    // Every other version folder whose release.json names a KorvaneSRV adds that server's hash,
    // and unreadable entries are skipped. The order follows directory iteration, which is
    // unspecified, and a hash shared by two versions appears twice.
    if (fs::exists(releasesDir)) {
        for (const auto& folder : fs::directory_iterator(releasesDir)) {
            if (folder.path().filename() == spec_.version) continue;
            const auto text = platform::ReadFileLimited(folder.path() / "release.json", 1024 * 1024);
            const auto json = text ? TryParseJson(*text) : std::nullopt;
            if (json && json->contains("components") && (*json)["components"].contains("KorvaneSRV")) {
                sqlFrom.push_back((*json)["components"]["KorvaneSRV"]["sha256"]);
            }
        }
    }

    Json manifest{{"schema", 1}, {"channel", spec_.channel}, {"version", spec_.version}, {"installer_protocol", 1}};
    // Legacy, Sal and Office get no profile field; school_office appears only when the shape has
    // office packages.
    if (spec_.shape == Shape::Full) manifest["profile"] = "full";
    if (spec_.shape == Shape::Teaching) manifest["profile"] = "teaching";
    manifest["components"] = components;
    if (!ids.office.empty()) manifest["school_office"] = Json{{"schema", 1}, {"components", office}};
    manifest["vps_compatibility"] =
        Json{{"protocol", 1}, {"contract", spec_.contract}, {"sha256", ContractSha256(spec_.contract)}};
    manifest["compatible_srv_sha256"] = compatible;
    manifest["sql_upgrade_from_srv_sha256"] = sqlFrom;

    // The snapshot is copied before current_only is set, so only the version's release.json
    // carries the mark, and PublishPointer drops it again for channel pointers.
    Json snapshot = manifest;
    manifest["current_only"] = true;
    fs::create_directories(currentPath.parent_path() / "by-server");
    // Written before release.json, so a failed snapshot write leaves the previous release.json in
    // place.
    platform::WriteFileAtomic(currentPath.parent_path() / "by-server" / (srvSha + ".json"), WriteJson(snapshot));
    platform::WriteFileAtomic(currentPath, WriteJson(manifest));
    return manifest;
}

}  // namespace

std::string ContractSha256(std::string_view contract) { return Sha256Hex(contract); }

// Splits on commas into key=value items. The first '=' divides each item, so a value may itself
// hold '='. An empty item, as in "a=1,,b=2", throws, and a trailing comma simply ends the loop.
// Repeated keys overwrite, except correct, which appends.
ReleaseSpec ParseReleaseSpec(std::string_view text) {
    ReleaseSpec spec;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const auto item = text.substr(start, end - start);
        start = end + 1;
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) throw SetupError("Nieprawidłowy opis wydania: " + std::string(item));
        const std::string key(item.substr(0, equals));
        const std::string value(item.substr(equals + 1));
        if (key == "version") {
            spec.version = value;
        } else if (key == "channel") {
            if (value != "stable" && value != "beta") throw SetupError("Kanał musi być stable albo beta.");
            spec.channel = value;
        } else if (key == "shape") {
            static const std::map<std::string, Shape> shapes{{"legacy", Shape::Legacy}, {"sal", Shape::Sal},
                                                             {"office", Shape::Office}, {"full", Shape::Full},
                                                             {"teaching", Shape::Teaching}};
            if (!shapes.contains(value)) throw SetupError("Nieznany kształt wydania: " + value);
            spec.shape = shapes.at(value);
        } else if (key == "build") {
            // The range 1–9999 is checked by CheckShape at the end, not here.
            if (std::from_chars(value.data(), value.data() + value.size(), spec.build).ec != std::errc{}) {
                throw SetupError("Nieprawidłowy build: " + value);
            }
        } else if (key == "office") {
            spec.teachingOffice = value == "1";
        } else if (key == "correct") {
            std::size_t from = 0;
            // Splits on '+' and skips empty ids, so "A++B+" gives A and B; the "<=" lets a last or
            // empty part be visited once before the break.
            while (from <= value.size()) {
                const auto plus = value.find('+', from);
                const auto id = value.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
                if (!id.empty()) spec.correct.push_back(id);
                if (plus == std::string::npos) break;
                from = plus + 1;
            }
        } else if (key == "contract") {
            spec.contract = value;
        } else if (key == "schema") {
            if (value != "1" && value != "2") throw SetupError("Schemat szkoły musi mieć wartość 1 albo 2.");
            spec.schema = value == "2" ? 2 : 1;
        } else {
            throw SetupError("Nieznane pole opisu wydania: " + key);
        }
    }
    // Defaults take part: without shape= the spec is Full, so "version=0.9.6" alone throws, and a
    // missing version fails in ParseVersion.
    CheckShape(spec, ParseVersion(spec.version));
    return spec;
}

Json BuildRelease(const ReleaseSpec& spec, const ReleaseInputs& inputs, const fs::path& downloads) {
    Builder builder(spec, inputs, downloads);
    return builder.Build();
}

void PublishPointer(const fs::path& downloads, const std::string& channel, const std::string& version) {
    // The version's release.json must exist, parse and name the same channel; its copy without
    // current_only becomes downloads/{channel}.json.
    const auto text = platform::ReadFileLimited(downloads / "releases" / version / "release.json", 1024 * 1024);
    auto json = text ? TryParseJson(*text) : std::nullopt;
    if (!json || JsonString(*json, "channel") != channel) {
        throw SetupError("Wydanie " + version + " nie należy do kanału " + channel + ".");
    }
    json->erase("current_only");
    platform::WriteFileAtomic(downloads / (channel + ".json"), WriteJson(*json));
}

}  // namespace korvane::release
