/*
 * Runs each HTTP request as its own worker process of the installer executable and turns the
 * worker's output into an HttpResponse. Send starts the process under the shared lock, registers
 * it in the live set and writes one JSON request line to its standard input. It then reads
 * standard output up to the first newline, which ParseHeaderLine turns into the response head.
 * Bytes read past that newline, and the rest of the output, reach the caller through NativeBody,
 * which then owns the process. Dispose marks the shared state disposed and kills every registered
 * process, and each process leaves the set when its guard or body is destroyed.
 */
#include "modules/Downloads/KorvaneNativeTransport.h"

#include "common/Encoding.h"
#include "common/Json.h"
#include "platform/Process.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace korvane {

namespace {

using std::chrono::milliseconds;

// Bounds the header line: Send gives up once more than this many bytes are buffered without a
// newline, or when the newline lies past this offset.
constexpr std::size_t kMaxHeaderLine = 65536;
// Read size during the header phase; one read can also return body bytes after the newline, and
// those are handed to the body as leftover.
constexpr std::size_t kBlock = 65536;
// How long the body waits for the worker to exit after its output ends before treating the
// transfer as broken.
constexpr milliseconds kExitWait{5000};
// Exit code given to Terminate whenever a request process is killed.
constexpr int kKilledExitCode = 137;

constexpr std::string_view kTransferBroken = "Natywne pobieranie zostalo przerwane. Ponow probe.";
constexpr std::string_view kNoAnswerInTime = "Serwer nie odpowiedzial w wyznaczonym czasie. Ponow probe.";

// Every request failure carries the shared HTTP request prefix, so callers see one message form
// whatever the cause.
[[noreturn]] void RequestFailed(std::string_view inner) {
    throw EKorvaneHttpRequest(std::string(kKorvaneHttpRequestPrefix) + std::string(inner));
}

// One request process; the lock lets another thread kill it while the owner
// waits on its output.
struct LiveProcess {
    // Held by Kill and EndedCleanly, so a Kill from Dispose on another thread does not run at the
    // same time as the owner's Wait.
    std::mutex mutex;
    platform::Process process;

    // Swallows every exception so it can run from destructors, the guard and Dispose.
    void Kill() noexcept {
        std::lock_guard lock(mutex);
        try {
            if (process.Valid()) process.Terminate(kKilledExitCode);
        } catch (...) {
            // It is gone or cannot be signalled; nothing more can be done.
        }
    }
    // True when it ended on its own with exit code 0 within the wait.
    bool EndedCleanly(milliseconds wait) {
        std::lock_guard lock(mutex);
        // An empty result means the process was still running when the wait ran out, which counts
        // as not clean.
        std::optional<int> code = process.Wait(wait);
        return code && *code == 0;
    }
};

// Time left until the deadline, clamped at zero, so a passed deadline gives a zero wait and not a
// negative one.
milliseconds Left(platform::Clock& clock, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.Ticks());
    return std::max(left, milliseconds(0));
}

// One JSON object per request, ended by the newline. The body goes as Base64 because raw bytes
// cannot be carried in JSON text. if_range is only written alongside range_from.
std::string RequestLine(const HttpRequest& request) {
    Json line = Json::object();
    line["url"] = request.url;
    line["method"] = request.method;
    line["pin"] = request.pin;
    line["proxy"] = request.proxy;
    line["body"] = Base64Encode(request.body);
    if (request.rangeFrom) {
        line["range_from"] = *request.rangeFrom;
        if (!request.ifRange.empty()) line["if_range"] = request.ifRange;
    }
    return WriteJson(line) + "\n";
}

// A missing or null member reads as empty text; a member of any other non-string type rejects the
// whole response.
std::string TextMember(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) RequestFailed("Invalid native transport response");
    return it->get<std::string>();
}

// The worker's own failure arrives as an "error" member and is checked before the status; a
// non-string error is written back out as JSON text. The status must be an integer from 100 to
// 999. length is optional, -1 is the lowest value accepted, and anything lower rejects the
// response.
HttpResponseHead ParseHeaderLine(std::string_view line) {
    std::optional<Json> parsed = TryParseJson(line);
    if (!parsed || !parsed->is_object()) RequestFailed("Invalid native transport response");
    const Json& object = *parsed;
    if (auto error = object.find("error"); error != object.end()) {
        RequestFailed("KorvaneSETUP: " + (error->is_string() ? error->get<std::string>() : WriteJson(*error)));
    }
    auto status = object.find("status");
    if (status == object.end() || !status->is_number_integer()) RequestFailed("Invalid native transport response");
    const auto code = status->get<std::int64_t>();
    if (code < 100 || code > 999) RequestFailed("Invalid native transport response");
    HttpResponseHead head;
    head.status = static_cast<int>(code);
    head.contentType = TextMember(object, "content_type");
    head.retryAfter = TextMember(object, "retry_after");
    head.certificate = TextMember(object, "certificate");
    head.contentRange = TextMember(object, "content_range");
    head.etag = TextMember(object, "etag");
    head.lastModified = TextMember(object, "last_modified");
    if (auto length = object.find("length"); length != object.end() && !length->is_null()) {
        if (!length->is_number_integer()) RequestFailed("Invalid native transport response");
        head.length = length->get<std::int64_t>();
        if (head.length < -1) RequestFailed("Invalid native transport response");
    }
    return head;
}

}  // namespace

// State shared by the transport and every body it hands out; held through shared_ptr, so a body
// can still unregister its process after the transport is gone.
struct KorvaneNativeTransport::Shared {
    std::mutex mutex;
    bool disposed = false;
    // Processes started and not yet forgotten; Dispose kills these and LiveCount counts them.
    std::set<std::shared_ptr<LiveProcess>> live;

    void Forget(const std::shared_ptr<LiveProcess>& process) {
        std::lock_guard lock(mutex);
        live.erase(process);
    }
};

namespace {

// The body: first the bytes read together with the header line, then the
// rest of the worker's output. The process must end with exit code 0 once
// the output ends; dropping the stream early kills it.
class NativeBody : public HttpBodyStream {
public:
    NativeBody(std::shared_ptr<KorvaneNativeTransport::Shared> shared, std::shared_ptr<LiveProcess> process,
               std::string leftover)
        : shared_(std::move(shared)), process_(std::move(process)), leftover_(std::move(leftover)) {}

    // A body dropped before its output ended kills the worker; either way the process leaves the
    // live set.
    ~NativeBody() override {
        if (!ended_) process_->Kill();
        shared_->Forget(process_);
    }

    // Leftover header-phase bytes are served first, at most out.size() per call: 100 leftover
    // bytes with a 64-byte buffer give 64, then 36, before the pipe is read. An empty result means
    // the timeout passed with no data. A zero-byte read is the end of output, and it only counts
    // as success if the process then exits with code 0 within kExitWait.
    std::optional<std::size_t> Read(std::span<std::uint8_t> out, milliseconds timeout) override {
        // Once the end has been seen, and for an empty buffer, this reports 0 without touching the
        // process.
        if (ended_ || out.empty()) return 0;
        if (offset_ < leftover_.size()) {
            std::size_t count = std::min(out.size(), leftover_.size() - offset_);
            std::memcpy(out.data(), leftover_.data() + offset_, count);
            offset_ += count;
            return count;
        }
        std::optional<std::size_t> got;
        try {
            got = process_->process.ReadStdoutWithin(out, timeout);
        } catch (const SetupError&) {
            process_->Kill();
            throw EKorvaneTransferInterrupted(std::string(kTransferBroken));
        }
        if (!got || *got > 0) return got;
        if (!process_->EndedCleanly(kExitWait)) {
            process_->Kill();
            throw EKorvaneTransferInterrupted(std::string(kTransferBroken));
        }
        ended_ = true;
        return 0;
    }

private:
    std::shared_ptr<KorvaneNativeTransport::Shared> shared_;
    std::shared_ptr<LiveProcess> process_;
    std::string leftover_;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

}  // namespace

KorvaneNativeTransport::KorvaneNativeTransport(std::filesystem::path executable, platform::Clock& clock)
    : executable_(std::move(executable)), clock_(clock), shared_(std::make_shared<Shared>()) {}

KorvaneNativeTransport::~KorvaneNativeTransport() { Dispose(); }

// The live set is copied under the lock and killed outside it, so each Kill takes only its
// process's own lock. Setting disposed first makes any later Send fail.
void KorvaneNativeTransport::Dispose() {
    std::set<std::shared_ptr<LiveProcess>> live;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->disposed = true;
        live = shared_->live;
    }
    for (const auto& process : live) process->Kill();
}

std::size_t KorvaneNativeTransport::LiveCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->live.size();
}

// The deadline is fixed once, so every header read shares the one timeout. The body size is
// checked before any process starts.
HttpResponse KorvaneNativeTransport::Send(const HttpRequest& request, milliseconds timeout) {
    const auto deadline = clock_.Ticks() + timeout;
    if (request.body.size() > kKorvaneMaxRequestBody) RequestFailed("Request too large");

    auto process = std::make_shared<LiveProcess>();
    {
        // The disposed check and the insertion share one lock: either Send sees disposed and
        // fails, or the new process is in the set that Dispose copies.
        std::lock_guard lock(shared_->mutex);
        if (shared_->disposed) RequestFailed("Native transport disposed");
        platform::ProcessStart start;
        start.program = executable_;
        start.args = {"--http-worker"};
        start.pipeStdin = true;
        start.pipeStdout = true;
        try {
            process->process = platform::Process::Start(start);
        } catch (const SetupError& error) {
            RequestFailed(error.what());
        }
        shared_->live.insert(process);
    }
    // Until the body stream owns it, any way out of here kills the process.
    struct Guard {
        std::shared_ptr<Shared> shared;
        std::shared_ptr<LiveProcess> process;
        bool released = false;
        ~Guard() {
            if (released) return;
            process->Kill();
            shared->Forget(process);
        }
    } guard{shared_, process};

    try {
        // A worker that closed its input early still answers with an error line.
        process->process.WriteStdin(RequestLine(request));
        process->process.CloseStdin();
    } catch (const SetupError& error) {
        RequestFailed(error.what());
    }

    std::string received;
    std::size_t lineEnd = std::string::npos;
    std::array<std::uint8_t, kBlock> block{};
    // Reads until a newline. Searching only from the old end skips bytes already scanned, and
    // because the size is checked before each read, the buffer can reach kMaxHeaderLine + kBlock
    // bytes.
    while (lineEnd == std::string::npos) {
        if (received.size() > kMaxHeaderLine) RequestFailed("Response header too large");
        std::optional<std::size_t> got;
        try {
            got = process->process.ReadStdoutWithin(block, Left(clock_, deadline));
        } catch (const SetupError& error) {
            RequestFailed(error.what());
        }
        // No data before the deadline is reported as an interrupted transfer with the timeout
        // message, not as a request failure.
        if (!got) throw EKorvaneTransferInterrupted(std::string(kNoAnswerInTime));
        if (*got == 0) {
            RequestFailed(received.empty() ? "Native transport returned no response"
                                           : "Native transport returned an incomplete response");
        }
        const std::size_t searchFrom = received.size();
        received.append(reinterpret_cast<const char*>(block.data()), *got);
        lineEnd = received.find('\n', searchFrom);
    }
    // The newline can arrive in the same read that crosses the limit, so its position is checked
    // again.
    if (lineEnd > kMaxHeaderLine) RequestFailed("Response header too large");

    HttpResponse response;
    response.head = ParseHeaderLine(std::string_view(received).substr(0, lineEnd));
    response.body = std::make_unique<NativeBody>(shared_, process, received.substr(lineEnd + 1));
    // From here NativeBody's destructor, not the guard, kills the process and forgets it.
    guard.released = true;
    return response;
}

std::unique_ptr<KorvaneNativeTransport> NewKorvaneHttpClient(const std::filesystem::path& executable,
                                                             platform::Clock& clock) {
    std::error_code ec;
    // is_regular_file with an error_code returns false instead of throwing, so an unreadable path
    // gets the same message.
    if (executable.empty() || !executable.is_absolute() || !std::filesystem::is_regular_file(executable, ec)) {
        throw SetupError("Brak natywnego transportu KorvaneSETUP. Uruchom instalator EXE ponownie.");
    }
    return std::make_unique<KorvaneNativeTransport>(executable, clock);
}

}  // namespace korvane
