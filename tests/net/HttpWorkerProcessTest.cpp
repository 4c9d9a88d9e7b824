// The worker as a process on real pipes: framing on descriptors 0 and 1, and
// a reader that goes away ends the worker with exit code 1, not a signal.
#include "platform/Fd.h"
#include "platform/Process.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

class HttpWorkerProcess : public testing::Test {
protected:
    void SetUp() override {
        server_.Http().Get("/api/v1/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(60000, 'q'), "text/plain");
        });
        server_.Start();
    }

    platform::Process Start() {
        platform::ProcessStart start;
        start.program = KORVANE_NET_WORKER_MAIN;
        start.pipeStdin = true;
        start.pipeStdout = true;
        start.setEnv = {{"KORVANE_NET_CONFIG", ""}, {"http_proxy", ""}};
        return platform::Process::Start(start);
    }

    std::string RequestLine() const {
        return test::RequestLine(Json{{"url", server_.Origin() + "/api/v1/health"}, {"method", "GET"}});
    }

    test::LoopbackServer server_;
};

TEST_F(HttpWorkerProcess, AnswersOnStandardOutput) {
    auto process = Start();
    ASSERT_EQ(platform::WriteAll(process.StdinFd(), RequestLine() + "bytes for someone else"), 0);
    process.CloseStdin();
    std::string output;
    char buffer[65536];
    for (ssize_t n; (n = read(process.StdoutFd(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);

    EXPECT_EQ(process.Wait(30s), 0);
    auto lineEnd = output.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(output.substr(0, lineEnd),
              R"({"status":200,"content_type":"text/plain","retry_after":"","length":60000,"certificate":""})");
    const std::string body = output.substr(lineEnd + 1);
    EXPECT_EQ(body.size(), 60000u);
    EXPECT_TRUE(body == std::string(60000, 'q'));
}

TEST_F(HttpWorkerProcess, ClosedOutputIsExitCodeOneNotADeathBySignal) {
    auto process = Start();
    // Replace the only reader of the child's output by /dev/null; the
    // descriptor number stays the Process object's to close.
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(dup3(devNull, process.StdoutFd(), O_CLOEXEC), 0);
    close(devNull);

    ASSERT_EQ(platform::WriteAll(process.StdinFd(), RequestLine()), 0);
    process.CloseStdin();
    EXPECT_EQ(process.Wait(30s), 1);
}

}  // namespace
}  // namespace korvane::net
