/*
 * Runs setup work as the invoking user in a child process of this executable, started with
 * kKorvaneUserPartSwitch. On the elevated side, KorvaneUserPart prepares a private download
 * folder, and each of Plan, Install, PlanSync and Sync sends one JSON request through AskUserPart.
 * Each answer is then checked against what was asked. On the child side, RunSetupUserPartProcess
 * builds an engine, and RunSetupUserPart reads the whole request from stdin, dispatches it through
 * Perform and writes {ok, answer} or {ok:false, message} to stdout. Each child process serves
 * exactly one request.
 */
#include "modules/Workstation/KorvaneUserPart.h"

#include "common/Errors.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "modules/School/KorvaneSchoolVersions.h"
#include "modules/Workstation/KorvaneProgramSync.h"
#include "platform/Elevation.h"
#include "platform/KnownFolders.h"
#include "platform/PrivateFolder.h"
#include "platform/Random.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <istream>
#include <iterator>
#include <ostream>
#include <set>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A request or an answer larger than this is not ours.
constexpr std::size_t kMaxExchange = 8u << 20;
// The longest failure message, summary or deferral reason accepted from the child.
constexpr std::size_t kMaxMessage = 4096;
// How long to wait for a terminated child to end.
constexpr auto kEndedWait = std::chrono::seconds(10);

std::string UserText(const platform::UserAccount& account) { return account.name; }

// The error used for any answer that is missing, malformed or fails the checks; it names the
// account and the cause.
SetupError NoAnswer(const platform::UserAccount& account, const std::string& why) {
    return SetupError("Proces uzytkownika " + UserText(account) +
                      " nie zakonczyl instalacji jego programow (" + why + "). Nie zgloszono ich jako zainstalowanych.");
}

Json ListJson(const KorvaneProgramList& list) {
    Json out = Json::array();
    for (const std::string& id : list) out.push_back(id);
    return out;
}

// A list of program ids, each one of allowed, at most once.
KorvaneProgramList ListOf(const Json& answer, const char* name, const KorvaneProgramList& allowed, bool& valid) {
    // valid is only ever cleared, so callers start it true and share it across several lists. A
    // missing or non-array member gives an empty list. Non-string items are skipped, and other bad
    // items are still kept, because the caller throws on valid being false. Example: with allowed
    // {KorvaneTCR, KorvaneLIB}, ["KorvaneTCR","KorvaneTCR"] fails the second insert into seen.
    KorvaneProgramList list;
    const auto member = answer.find(name);
    if (member == answer.end() || !member->is_array()) {
        valid = false;
        return list;
    }
    std::set<std::string> seen;
    for (const Json& item : *member) {
        if (!item.is_string()) {
            valid = false;
            continue;
        }
        const std::string id = item.get<std::string>();
        if (!IsSetupDesktopProgram(id) || std::find(allowed.begin(), allowed.end(), id) == allowed.end() ||
            !seen.insert(id).second) {
            valid = false;
        }
        list.push_back(id);
    }
    return list;
}

// What the request names: program lists of desktop programs only, unless
// it is the release's whole offer.
KorvaneProgramList RequestList(const Json& request, const char* name, bool desktopOnly = true) {
    // Throws for a missing or non-array member, for any non-string item, and, when desktopOnly is
    // set, for any id that IsSetupDesktopProgram rejects.
    KorvaneProgramList list;
    const auto member = request.find(name);
    if (member == request.end() || !member->is_array()) throw SetupError("Nieprawidlowe zlecenie procesu uzytkownika.");
    for (const Json& item : *member) {
        if (!item.is_string() || (desktopOnly && !IsSetupDesktopProgram(item.get<std::string>()))) {
            throw SetupError("Nieprawidlowe zlecenie procesu uzytkownika.");
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}

// Every install id must map to an absolute path. A missing "archives" object or entry yields an
// empty path, which is not absolute and throws. Entries for other ids are ignored.
std::map<std::string, fs::path> RequestArchives(const Json& request, const KorvaneProgramList& install) {
    std::map<std::string, fs::path> archives;
    const auto member = request.find("archives");
    for (const std::string& id : install) {
        const fs::path archive = member != request.end() && member->is_object() ? JsonString(*member, id.c_str()) : "";
        if (!archive.is_absolute()) throw SetupError("Nieprawidlowe zlecenie procesu uzytkownika.");
        archives[id] = archive;
    }
    return archives;
}

Json IdentityJson(const KorvaneSchoolIdentity& identity) {
    return Json{{"identity", identity.identity}, {"certificate", identity.certificate}, {"fingerprint", identity.fingerprint}};
}

// request.at throws when "identity" is missing; inside it, a missing "identity" member becomes a
// null Json.
KorvaneSchoolIdentity IdentityOf(const Json& request) {
    const Json& value = request.at("identity");
    return KorvaneSchoolIdentity{value.value("identity", Json()), JsonString(value, "certificate"),
                                 JsonString(value, "fingerprint")};
}

// Runs one request in the child, against this process's user root. A missing manifest is passed on
// as a null Json.
Json Perform(KorvaneEngine& engine, const Json& request) {
    const std::string operation = JsonString(request, "operation");
    const Json& manifest = request.contains("manifest") ? request.at("manifest") : Json();
    const fs::path root = GetSetupUserRoot(engine);
    if (operation == "install-plan") {
        // "available" is the release's whole offer, so it is not limited to desktop programs.
        const KorvaneWorkstationPlan plan = GetSetupWorkstationPlan(manifest, RequestList(request, "available", false),
                                                                    RequestList(request, "selection"), root);
        return Json{{"install", ListJson(plan.install)}, {"retained", ListJson(plan.retained)}};
    }
    if (operation == "sync-plan") {
        // stationRoot is false because the user root is never the machine root where the station
        // service runs.
        const KorvaneSyncPlan plan = PlanSetupProgramSync(engine, manifest, root, RequestList(request, "ids"), false);
        return Json{{"install", ListJson(plan.install)}, {"deferred", ListJson(plan.deferred)}, {"reasons", plan.reasons}};
    }
    if (operation == "old-labels") {
        // Works on the shortcuts under the machine root and answers with an empty object.
        RemoveSetupOldShortcutLabels(engine, GetSetupMachineRoot(engine.folders), RequestList(request, "components"));
        return Json::object();
    }
    // The close question goes through the window's work folder, which is
    // the user's own.
    const fs::path workFolder = JsonString(request, "work_folder");
    // Only the "install" and "sync" operations get here. A non-absolute or missing work_folder
    // leaves the engine's own folder in place.
    if (workFolder.is_absolute()) engine.paths.workFolder = workFolder;
    if (operation == "install") {
        KorvaneRootPrograms programs;
        programs.root = root;
        programs.install = RequestList(request, "install");
        programs.retained = RequestList(request, "retained");
        programs.archives = RequestArchives(request, programs.install);
        Json results =
            ApplySetupWorkstationPrograms(engine, manifest, programs, request.at("bootstrap"), IdentityOf(request));
        // The summary covers both installed and retained programs, while results cover the
        // installed ones only.
        KorvaneProgramList summarised = programs.install;
        summarised.insert(summarised.end(), programs.retained.begin(), programs.retained.end());
        return Json{{"root", root.string()},
                    {"results", std::move(results)},
                    {"summary", GetSetupInstalledVersionSummary(root, summarised, manifest)}};
    }
    if (operation == "sync") {
        const KorvaneProgramList install = RequestList(request, "install");
        const KorvaneProgramList installed =
            ApplySetupProgramSync(engine, manifest, root, install, RequestArchives(request, install),
                                  request.at("bootstrap"), IdentityOf(request));
        // The parent checks this list with ListOf against the install ids it sent.
        return Json{{"installed", ListJson(installed)}};
    }
    // RunSetupUserPart turns this into an {ok:false} answer with exit code 1.
    throw SetupError("Nieznane zlecenie procesu uzytkownika.");
}

// One request to a process of the user's, answered within limit. The
// request is written while the answer is read: a child that reads nothing
// (stopped, or never answering) can hold root neither on a full pipe nor
// past the limit, and is ended then.
Json AskUserPart(const platform::UserAccount& account, const fs::path& program, std::chrono::milliseconds limit,
                 const Json& request) {
    platform::ProcessStart start;
    start.program = program;
    // The switch is the child's only argument, and all three standard streams are piped.
    start.args = {std::string(kKorvaneUserPartSwitch)};
    start.pipeStdin = start.pipeStdout = start.pipeStderr = true;
    // The demo's and the tests' folders: the same for both sides.
    if (const std::optional<std::string> systemRoot = platform::TrustedSeam(platform::kSystemRootSeam)) {
        start.setEnv.emplace_back(std::string(platform::kSystemRootSeam), *systemRoot);
    }
    platform::Process child = platform::Process::StartAs(start, account);
    bool delivered = false;
    // The request is written on its own thread while the main thread reads output, so a child that
    // writes before reading all its input cannot deadlock both sides. stdin is closed even after a
    // write exception, so the child sees end of input.
    std::thread writer([&child, &delivered, text = WriteJson(request)] {
        try {
            delivered = child.WriteStdin(text);
        } catch (const std::exception&) {
        }
        child.CloseStdin();
    });
    // Output is read up to kMaxExchange within limit. The exit code is awaited, again up to limit,
    // only when the output completed. Otherwise the child is terminated and given kEndedWait to
    // end.
    const platform::ProcessOutput output = child.ReadOutput(kMaxExchange, limit);
    std::optional<int> code = output.complete ? child.Wait(limit) : std::nullopt;
    if (!code) {
        child.Terminate(-1);
        child.Wait(kEndedWait);
    }
    // The writer is joined only after the child has exited or been terminated.
    writer.join();
    if (!code) {
        throw SetupError("Proces uzytkownika " + UserText(account) +
                         " nie odpowiedzial w wyznaczonym czasie i zostal zakonczony. Nie zgloszono jego programow "
                         "jako zainstalowanych.");
    }
    // Truncated output counts as no answer, even if its prefix would parse.
    const std::optional<Json> answer = output.truncated ? std::nullopt : TryParseJson(output.out);
    if (!delivered || !answer || !answer->is_object()) {
        throw NoAnswer(account, "kod " + std::to_string(*code));
    }
    // A failure message is passed on only when it is non-empty, at most kMaxMessage bytes, and
    // free of control characters other than CR and LF. For example, a message containing a tab
    // (0x09) is replaced by the generic NoAnswer error.
    if (!JsonIsTrue(*answer, "ok")) {
        // Its sentence, as long as it is one.
        const std::string message = JsonString(*answer, "message");
        const bool plain = !message.empty() && message.size() <= kMaxMessage &&
                           std::none_of(message.begin(), message.end(), [](char c) {
                               return static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n';
                           });
        if (!plain) throw NoAnswer(account, "kod " + std::to_string(*code));
        throw SetupError(message);
    }
    const auto body = answer->find("answer");
    // A success answer still counts as no answer if the exit code is non-zero or "answer" is not
    // an object.
    if (*code != 0 || body == answer->end() || !body->is_object()) throw NoAnswer(account, "kod " + std::to_string(*code));
    return *body;
}

// Resolves the account of the current user id and throws when it cannot be found.
platform::UserAccount InvokingAccount() {
    const unsigned uid = platform::CurrentUserId();
    std::optional<platform::UserAccount> account = platform::LookUpAccount(uid);
    if (!account) {
        throw SetupError("Nie znaleziono konta uzytkownika " + std::to_string(uid) +
                         ", dla ktorego uruchomiono SETUP. Nie zmieniono programow.");
    }
    return std::move(*account);
}

}  // namespace

// Reads stdin in 64 KiB chunks until end of input; the final partial chunk is kept through gcount.
// Input is rejected once it passes kMaxExchange (8 MiB). Any exception, from parsing or from
// Perform, becomes {ok:false, message}, and the exit code is 0 only on success. Exactly one JSON
// object is written and flushed.
int RunSetupUserPart(KorvaneEngine& engine, std::istream& in, std::ostream& out) {
    Json reply = Json::object();
    int code = 1;
    try {
        std::string text;
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            text.append(buffer, static_cast<std::size_t>(in.gcount()));
            if (text.size() > kMaxExchange) throw SetupError("Nieprawidlowe zlecenie procesu uzytkownika.");
        }
        const std::optional<Json> request = TryParseJson(text);
        if (!request || !request->is_object()) throw SetupError("Nieprawidlowe zlecenie procesu uzytkownika.");
        reply["answer"] = Perform(engine, *request);
        reply["ok"] = true;
        code = 0;
    } catch (const std::exception& error) {
        reply = Json{{"ok", false}, {"message", std::string(error.what())}};
    }
    out << WriteJson(reply) << std::flush;
    return code;
}

// Errors while building the engine are reported in the same JSON form, so the parent gets a
// parseable failure either way.
int RunSetupUserPartProcess() {
    try {
        platform::Clock& clock = platform::SystemClock();
        const fs::path self = platform::SelfExecutable();
        std::unique_ptr<KorvaneNativeTransport> transport = NewKorvaneHttpClient(self, clock);
        KorvaneEngine engine(clock, *transport, platform::GetKnownFolders(), KorvaneEnginePaths{.installer = self},
                             platform::SystemServices());
        return RunSetupUserPart(engine, std::cin, std::cout);
    } catch (const std::exception& error) {
        std::cout << WriteJson(Json{{"ok", false}, {"message", std::string(error.what())}}) << std::flush;
        return 1;
    }
}

// The account defaults to the invoking user, the program to this executable, and the folder to
// programData/KorvaneSETUP-user-part; steps can override each.
KorvaneUserPart::KorvaneUserPart(const KorvaneEngine& engine, const KorvaneWorkstationSteps& steps)
    : account_(steps.user ? *steps.user : InvokingAccount()),
      program_(steps.userPartProgram.empty() ? platform::SelfExecutable() : steps.userPartProgram),
      limit_(steps.userPartLimit) {
    const fs::path folder = steps.userPartFolder.empty()
                                ? engine.folders.programData / "KorvaneSETUP-user-part"
                                : steps.userPartFolder;
    // Root's own folder, entered by anyone but listed and changed by root
    // only; the run's folder inside has a name nobody can guess.
    platform::SetPrivateDirectory(folder);
    // Mode 0711: other users can pass through to a known path but cannot list the folder.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // A run that was killed left its packages; the bootstrap mutex we hold
    // means no other run uses them.
    std::error_code ec;
    // Errors while listing or removing are ignored; a leftover that cannot be removed stays beside
    // the new run folder.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    // Each run gets a fresh GUID-named folder with the same private mode, and the destructor
    // removes it.
    packages_ = folder / NewGuid().Hex32();
    platform::SetPrivateDirectory(packages_);
    fs::permissions(packages_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Sends a one-off old-labels request with kKorvaneUserPartLimit and discards the answer; a failing
// child surfaces as an exception from AskUserPart.
void RemoveSetupOldLabelsAsUser(const KorvaneEngine& engine, const KorvaneProgramList& components) {
    const fs::path program = engine.paths.installer.empty() ? platform::SelfExecutable() : engine.paths.installer;
    AskUserPart(InvokingAccount(), program, kKorvaneUserPartLimit,
                Json{{"operation", "old-labels"}, {"components", ListJson(components)}});
}

KorvaneUserPart::~KorvaneUserPart() {
    std::error_code ec;
    // Only this run's folder is removed, and errors are ignored; the shared parent folder stays.
    fs::remove_all(packages_, ec);
}

void KorvaneUserPart::Share(const fs::path& archive) const {
    // Mode 0644, so the child running as the user can read the archive through the traversable
    // folders.
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
}

Json KorvaneUserPart::Ask(const Json& request) const { return AskUserPart(account_, program_, limit_, request); }

// The answer is accepted only if both lists come from available without duplicates, no id is both
// installed and retained, and KorvaneSAL is never in install.
KorvaneWorkstationPlan KorvaneUserPart::Plan(const Json& manifest, const KorvaneProgramList& available,
                                             const KorvaneProgramList& selection) const {
    const Json answer = Ask(Json{{"operation", "install-plan"},
                                 {"manifest", manifest},
                                 {"available", ListJson(available)},
                                 {"selection", ListJson(selection)}});
    bool valid = true;
    KorvaneWorkstationPlan plan;
    plan.install = ListOf(answer, "install", available, valid);
    plan.retained = ListOf(answer, "retained", available, valid);
    for (const std::string& id : plan.install) {
        if (id == "KorvaneSAL" || std::find(plan.retained.begin(), plan.retained.end(), id) != plan.retained.end()) {
            valid = false;
        }
    }
    if (!valid) throw NoAnswer(account_, "nieprawidlowy plan");
    return plan;
}

// Archives are sent as path strings. The answer must have an absolute root, a results array with
// one entry per install id, and a summary of at most kMaxMessage bytes.
KorvaneUserPart::Installed KorvaneUserPart::Install(KorvaneEngine& engine, const Json& manifest,
                                                    const KorvaneRootPrograms& programs, const Json& bootstrap,
                                                    const KorvaneSchoolIdentity& identity) const {
    Json archives = Json::object();
    for (const auto& [id, archive] : programs.archives) archives[id] = archive.string();
    const Json answer = Ask(Json{{"operation", "install"},
                                 {"manifest", manifest},
                                 {"install", ListJson(programs.install)},
                                 {"retained", ListJson(programs.retained)},
                                 {"archives", std::move(archives)},
                                 {"bootstrap", bootstrap},
                                 {"identity", IdentityJson(identity)},
                                 {"work_folder", engine.paths.workFolder.string()}});
    Installed installed;
    installed.root = JsonString(answer, "root");
    installed.summary = JsonString(answer, "summary");
    const auto results = answer.find("results");
    if (!installed.root.is_absolute() || results == answer.end() || !results->is_array() ||
        results->size() != programs.install.size() || installed.summary.size() > kMaxMessage) {
        throw NoAnswer(account_, "nieprawidlowa odpowiedz");
    }
    installed.results = *results;
    return installed;
}

// Install and deferred must each come from ids. reasons must be an object whose every key is a
// deferred id and whose values are strings of at most kMaxMessage bytes. plan.reasons is set only
// when all of this holds.
KorvaneSyncPlan KorvaneUserPart::PlanSync(const Json& manifest, const KorvaneProgramList& ids) const {
    const Json answer = Ask(Json{{"operation", "sync-plan"}, {"manifest", manifest}, {"ids", ListJson(ids)}});
    bool valid = true;
    KorvaneSyncPlan plan;
    plan.install = ListOf(answer, "install", ids, valid);
    plan.deferred = ListOf(answer, "deferred", ids, valid);
    const auto reasons = answer.find("reasons");
    if (reasons == answer.end() || !reasons->is_object()) valid = false;
    else {
        for (const auto& [id, reason] : reasons->items()) {
            if (std::find(plan.deferred.begin(), plan.deferred.end(), id) == plan.deferred.end() || !reason.is_string() ||
                reason.get<std::string>().size() > kMaxMessage) {
                valid = false;
            }
        }
        if (valid) plan.reasons = *reasons;
    }
    if (!valid) throw NoAnswer(account_, "nieprawidlowy plan");
    return plan;
}

// archives.at throws when an install id has no archive. The answer's "installed" must be a
// duplicate-free subset of install; an empty list is accepted.
KorvaneProgramList KorvaneUserPart::Sync(KorvaneEngine& engine, const Json& manifest, const KorvaneProgramList& install,
                                         const std::map<std::string, fs::path>& archives, const Json& bootstrap,
                                         const KorvaneSchoolIdentity& identity) const {
    Json paths = Json::object();
    for (const std::string& id : install) paths[id] = archives.at(id).string();
    const Json answer = Ask(Json{{"operation", "sync"},
                                 {"manifest", manifest},
                                 {"install", ListJson(install)},
                                 {"archives", std::move(paths)},
                                 {"bootstrap", bootstrap},
                                 {"identity", IdentityJson(identity)},
                                 {"work_folder", engine.paths.workFolder.string()}});
    bool valid = true;
    KorvaneProgramList installed = ListOf(answer, "installed", install, valid);
    if (!valid) throw NoAnswer(account_, "nieprawidlowa odpowiedz");
    return installed;
}

}  // namespace korvane
