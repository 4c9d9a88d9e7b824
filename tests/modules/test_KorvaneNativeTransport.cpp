/*
 * Checks KorvaneNativeTransport, which sends an HttpRequest by starting a worker executable. It
 * writes the request to the worker's input as one JSON line, reads back one JSON header line, and
 * exposes the raw bytes after it as an HttpBodyStream. The NativeTransport fixture writes a shell
 * script per test that records its pid and request line and answers with prepared bytes. Framing,
 * size limits, time-outs and process ending are checked against a live process and pipes, and
 * LiveCount must fall to zero once a body is released. RealWorker repeats a few cases against
 * built worker executables and a local httplib server.
 */
#include "ModulesTestSupport.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A complete header line. Its length of 5 fits the body "hello" that tests append after the line
// feed, and certificate comes back as the same text.
const std::string kOk = R"({"status":200,"content_type":"text/plain","retry_after":"5","length":5,"certificate":"QUJD"})";

// Reads a whole body with a generous bound per read.
std::string ReadToEnd(HttpBodyStream& body) {
    std::string text;
    std::array<std::uint8_t, 65536> block{};
    for (;;) {
        // Read gives no value when nothing arrives within the bound and 0 at the end of the body.
        // A stall is turned into an exception so the test cannot hang.
        auto got = body.Read(block, 10s);
        if (!got) throw std::runtime_error("stalled");
        if (*got == 0) return text;
        // Read must never report more bytes than the buffer holds.
        EXPECT_LE(*got, block.size());
        text.append(reinterpret_cast<const char*>(block.data()), *got);
    }
}

// A worker counts as alive while its /proc entry exists, so this check needs a /proc filesystem.
// An empty pid means the script never started.
bool Alive(const std::string& pid) { return !pid.empty() && fs::exists("/proc/" + pid); }

// Stand-in workers: small shell scripts that read the request line and
// answer with prepared bytes, so every framing case runs through a real
// process and real pipes.
class NativeTransport : public test::TempFolderTest {
protected:
    // The script keeps the request line in worker.request and its pid in
    // worker.pid, writes worker.out to its output, then runs tail.
    fs::path Worker(const std::string& output, const std::string& tail = "exit 0") {
        const fs::path script = root_ / "worker";
        test::WriteAll(root_ / "worker.out", output);
        // $0 is the script path, so worker.pid, worker.request and worker.out sit beside it. With
        // IFS empty, read -r keeps the request line byte for byte, and printf '%s' stores it
        // without a newline.
        test::WriteAll(script, "#!/bin/sh\n"
                               "echo $$ > \"$0.pid\"\n"
                               "IFS= read -r line\n"
                               "printf '%s' \"$line\" > \"$0.request\"\n"
                               "cat \"$0.out\"\n" +
                                   tail + "\n");
        // Owner read, write and execute; without execute permission the transport could not start
        // the script.
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    // echo leaves a trailing newline, which is stripped so the pid can be joined into a /proc
    // path.
    std::string Pid() const {
        std::string pid = test::ReadAll(root_ / "worker.pid");
        while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        return pid;
    }

    // Checks Kind() and returns the message of the SetupError thrown by Send. If Send succeeds it
    // returns an empty string, which then shows as a mismatch against the expected message.
    std::string SendFailure(KorvaneTransport& transport, const HttpRequest& request, const char* kind) {
        try {
            transport.Send(request, 10s);
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.Kind(), kind);
            return error.what();
        }
        return {};
    }

    // Base request with proxy on and no method or body of its own; tests add those as needed.
    HttpRequest Get() const {
        HttpRequest request;
        request.url = "https://central.example/downloads/stable.json";
        request.proxy = true;
        return request;
    }
};

TEST_F(NativeTransport, RequestLineGoesInHeaderAndBodyComeOut) {
    KorvaneNativeTransport transport(Worker(kOk + "\nhello"), platform::SystemClock());
    HttpRequest request = Get();
    request.method = "POST";
    request.body = "{\"a\":1}";
    HttpResponse response = transport.Send(request, 10s);
    EXPECT_EQ(response.head.status, 200);
    EXPECT_EQ(response.head.contentType, "text/plain");
    EXPECT_EQ(response.head.retryAfter, "5");
    EXPECT_EQ(response.head.certificate, "QUJD");
    EXPECT_EQ(response.head.length, 5);
    EXPECT_EQ(ReadToEnd(*response.body), "hello");
    // The request line is JSON with url, method, pin, proxy and the Base64 body, in that member
    // order. pin is empty because Get sets none.
    EXPECT_EQ(test::ReadAll(root_ / "worker.request"),
              R"({"url":"https://central.example/downloads/stable.json","method":"POST","pin":"","proxy":true,"body":")" +
                  Base64Encode(request.body) + "\"}");
    // Releasing the body ends the worker, after which none is counted as live.
    response.body.reset();
    EXPECT_EQ(transport.LiveCount(), 0u);
}

TEST_F(NativeTransport, LargeBodyIsStreamedInBlocks) {
    // length -1 stands for an unknown length. The worker then sends 3,000,000 zero bytes, far more
    // than one 65,536-byte read, so the body must arrive over many reads.
    KorvaneNativeTransport transport(Worker(R"({"status":200,"length":-1})" "\n", "head -c 3000000 /dev/zero"), platform::SystemClock());
    HttpResponse response = transport.Send(Get(), 10s);
    EXPECT_EQ(response.head.length, -1);
    EXPECT_EQ(ReadToEnd(*response.body).size(), 3000000u);
}

TEST_F(NativeTransport, FramingFailuresAreHttpRequestFailures) {
    const std::string prefix = "Nie udalo sie polaczyc przez KorvaneSETUP.exe. ";
    // The worker exits 1 in every row, and each framing fault comes back as EKorvaneHttpRequest
    // with the prefix. The last row's header line is 65,537 bytes before its line feed: 14 bytes
    // of JSON plus 65,523 blanks.
    const struct {
        const char* name;
        std::string output;
        std::string message;
    } cases[] = {
        {"error line", "{\"error\":\"Destination refused\"}\n", "KorvaneSETUP: Destination refused"},
        {"no output", "", "Native transport returned no response"},
        {"header without its line feed", kOk, "Native transport returned an incomplete response"},
        {"not JSON", "HTTP/1.1 200 OK\n", "Invalid native transport response"},
        {"no status", "{\"length\":1}\n", "Invalid native transport response"},
        {"header line too large", "{\"status\":200}" + std::string(65537 - 14, ' ') + "\n",
         "Response header too large"},
    };
    for (const auto& c : cases) {
        KorvaneNativeTransport transport(Worker(c.output, "exit 1"), platform::SystemClock());
        EXPECT_EQ(SendFailure(transport, Get(), "EKorvaneHttpRequest"), prefix + c.message) << c.name;
        // Even when framing fails, the worker is not left counted as live.
        EXPECT_EQ(transport.LiveCount(), 0u) << c.name;
    }
}

TEST_F(NativeTransport, HeaderLineOfExactly64KiBIsRead) {
    // 14 bytes of JSON plus 65,522 blanks is exactly 65,536 bytes, the largest header accepted.
    // Status 204 comes with an empty body.
    const std::string header = "{\"status\":204}" + std::string(65536 - 14, ' ');
    KorvaneNativeTransport transport(Worker(header + "\n"), platform::SystemClock());
    HttpResponse response = transport.Send(Get(), 10s);
    EXPECT_EQ(response.head.status, 204);
    EXPECT_EQ(ReadToEnd(*response.body), "");
}

TEST_F(NativeTransport, WorkerThatFailsAfterTheBodyBreaksTheDownload) {
    // Three body bytes and then exit 1. The failed exit must turn the end of the body into
    // EKorvaneTransferInterrupted, not a clean zero-length read.
    KorvaneNativeTransport transport(Worker(kOk + "\nhel", "exit 1"), platform::SystemClock());
    HttpResponse response = transport.Send(Get(), 10s);
    std::array<std::uint8_t, 16> block{};
    EXPECT_EQ(response.body->Read(block, 10s), 3u);
    try {
        response.body->Read(block, 10s);
        FAIL() << "a failed worker ended the body as if complete";
    } catch (const EKorvaneTransferInterrupted& error) {
        EXPECT_STREQ(error.what(), "Natywne pobieranie zostalo przerwane. Ponow probe.");
    }
}

TEST_F(NativeTransport, RequestBodyAbove64KiBIsRefusedWithoutAProcess) {
    KorvaneNativeTransport transport(Worker(kOk + "\nhello"), platform::SystemClock());
    HttpRequest request = Get();
    request.method = "POST";
    // One byte over the 64 KiB limit. Send refuses before starting the script, which is why no
    // worker.pid appears, and one byte fewer goes through.
    request.body = std::string(65537, 'x');
    EXPECT_EQ(SendFailure(transport, request, "EKorvaneHttpRequest"),
              "Nie udalo sie polaczyc przez KorvaneSETUP.exe. Request too large");
    EXPECT_FALSE(fs::exists(root_ / "worker.pid"));
    request.body.pop_back();
    EXPECT_NO_THROW(transport.Send(request, 10s));
}

TEST_F(NativeTransport, HeaderTimeoutCancelsAndKillsTheWorker) {
    // exec replaces the shell with sleep, so the recorded pid is the very process that must be
    // killed when no header arrives within 300 ms.
    KorvaneNativeTransport transport(Worker("", "exec sleep 30"), platform::SystemClock());
    try {
        transport.Send(Get(), 300ms);
        FAIL() << "no time-out";
    } catch (const EKorvaneTransferInterrupted& error) {
        EXPECT_STREQ(error.what(), "Serwer nie odpowiedzial w wyznaczonym czasie. Ponow probe.");
    }
    EXPECT_FALSE(Alive(Pid()));
    EXPECT_EQ(transport.LiveCount(), 0u);
}

TEST_F(NativeTransport, DroppingAStalledBodyKillsTheWorker) {
    KorvaneNativeTransport transport(Worker(kOk + "\nhel", "exec sleep 30"), platform::SystemClock());
    HttpResponse response = transport.Send(Get(), 10s);
    std::array<std::uint8_t, 16> block{};
    EXPECT_EQ(response.body->Read(block, 10s), 3u);
    // A Read that times out returns nullopt and leaves the worker running; only releasing the body
    // kills it.
    EXPECT_EQ(response.body->Read(block, 200ms), std::nullopt);
    EXPECT_TRUE(Alive(Pid()));
    response.body.reset();
    EXPECT_FALSE(Alive(Pid()));
    EXPECT_EQ(transport.LiveCount(), 0u);
}

TEST_F(NativeTransport, DisposingKillsLiveWorkersAndRefusesNewRequests) {
    KorvaneNativeTransport transport(Worker(kOk + "\nhel", "exec sleep 30"), platform::SystemClock());
    HttpResponse response = transport.Send(Get(), 10s);
    std::array<std::uint8_t, 16> block{};
    EXPECT_EQ(response.body->Read(block, 10s), 3u);
    // Dispose runs on another thread while the main thread is blocked in a 20 s Read. The read
    // must be woken with EKorvaneTransferInterrupted well within 10 s.
    std::thread disposer([&] {
        std::this_thread::sleep_for(100ms);
        transport.Dispose();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(response.body->Read(block, 20s), EKorvaneTransferInterrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    disposer.join();
    EXPECT_FALSE(Alive(Pid()));
    // After Dispose, Send fails without starting a worker.
    EXPECT_EQ(SendFailure(transport, Get(), "EKorvaneHttpRequest"),
              "Nie udalo sie polaczyc przez KorvaneSETUP.exe. Native transport disposed");
}

TEST_F(NativeTransport, MissingExecutableIsAnHttpRequestFailure) {
    // Only the fixed prefix of the message is checked for a path that does not exist.
    KorvaneNativeTransport transport(root_ / "absent", platform::SystemClock());
    const std::string message = SendFailure(transport, Get(), "EKorvaneHttpRequest");
    EXPECT_TRUE(message.starts_with("Nie udalo sie polaczyc przez KorvaneSETUP.exe. ")) << message;
}

TEST_F(NativeTransport, ClientNeedsAnAbsoluteExistingExecutable) {
    const fs::path worker = Worker(kOk + "\nhello");
    // An empty path, a relative name, a missing file and a folder are all refused when the client
    // is created, before any request is sent.
    for (const fs::path& value : {fs::path(), fs::path("worker"), root_ / "absent", root_}) {
        try {
            NewKorvaneHttpClient(value, platform::SystemClock());
            ADD_FAILURE() << "accepted '" << value << "'";
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "Brak natywnego transportu KorvaneSETUP. Uruchom instalator EXE ponownie.");
        }
    }
    EXPECT_EQ(NewKorvaneHttpClient(worker, platform::SystemClock())->Send(Get(), 10s).head.status, 200);
}

// The real worker code: the stand-in executable built from the worker run
// mode, and the installer itself when this build has made it.
std::vector<fs::path> RealWorkers() {
    // KORVANE_TEST_HTTP_WORKER is a path fixed at compile time. The installer is added only when
    // its file exists.
    std::vector<fs::path> workers{KORVANE_TEST_HTTP_WORKER};
    if (fs::exists(test::InstallerExecutable())) workers.push_back(test::InstallerExecutable());
    return workers;
}

class RealWorker : public ::testing::TestWithParam<fs::path> {
protected:
    void SetUp() override {
        // A plain request gets an 11-byte JSON answer. With ?stall the provider writes three
        // bytes, then blocks until TearDown sets released or 20 s pass.
        server.Get("/api/v1/health", [this](const httplib::Request& request, httplib::Response& response) {
            if (!request.has_param("stall")) {
                response.set_content("{\"ok\":true}", "application/json");
                return;
            }
            // Three bytes, then nothing until the test ends.
            response.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                sink.write("abc", 3);
                std::unique_lock lock(mutex);
                changed.wait_for(lock, 20s, [this] { return released; });
                sink.done();
                return true;
            });
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    // released must be set and notified before stop; otherwise a stalled provider would hold the
    // server thread for up to 20 s and delay join.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        server.stop();
        thread.join();
    }

    HttpRequest Health(const std::string& host) const {
        HttpRequest request;
        request.url = "http://" + host + ":" + std::to_string(port) + "/api/v1/health";
        return request;
    }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

TEST_P(RealWorker, LocalHealthAnswerArrives) {
    KorvaneNativeTransport transport(GetParam(), platform::SystemClock());
    HttpResponse response = transport.Send(Health("127.0.0.1"), 20s);
    EXPECT_EQ(response.head.status, 200);
    EXPECT_EQ(response.head.contentType, "application/json");
    // 11 is the byte length of {"ok":true}.
    EXPECT_EQ(response.head.length, 11);
    EXPECT_EQ(ReadToEnd(*response.body), "{\"ok\":true}");
}

TEST_P(RealWorker, RefusedDestinationComesBackAsItsMessage) {
    KorvaneNativeTransport transport(GetParam(), platform::SystemClock());
    try {
        transport.Send(Health("localhost"), 20s);
        FAIL() << "localhost is not an allowed destination";
    } catch (const EKorvaneHttpRequest& error) {
        EXPECT_STREQ(error.what(), "Nie udalo sie polaczyc przez KorvaneSETUP.exe. KorvaneSETUP: Destination refused");
    }
}

TEST_P(RealWorker, StalledAnswerIsAbandonedAndTheWorkerEnds) {
    KorvaneNativeTransport transport(GetParam(), platform::SystemClock());
    HttpRequest request = Health("127.0.0.1");
    request.url += "?stall=1";
    HttpResponse response = transport.Send(request, 20s);
    std::array<std::uint8_t, 16> block{};
    std::string received;
    // The three bytes may arrive over several reads, so all of them are collected before the 300
    // ms stall is expected.
    while (received.size() < 3) {
        auto got = response.body->Read(block, 10s);
        ASSERT_TRUE(got && *got > 0);
        received.append(reinterpret_cast<const char*>(block.data()), *got);
    }
    EXPECT_EQ(received, "abc");
    EXPECT_EQ(response.body->Read(block, 300ms), std::nullopt);
    response.body.reset();
    EXPECT_EQ(transport.LiveCount(), 0u);
}

// Index 0 is the worker from KORVANE_TEST_HTTP_WORKER, and the installer, when present, is index
// 1.
INSTANTIATE_TEST_SUITE_P(Workers, RealWorker, ::testing::ValuesIn(RealWorkers()),
                         [](const auto& info) { return info.index == 0 ? std::string("StandIn") : "Installer"; });

}  // namespace
}  // namespace korvane
