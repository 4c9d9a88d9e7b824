#include "net/uSetupHttp.h"

#include "common/Errors.h"
#include "net/uCentralConfig.h"
#include "net/uSetupHttpErrors.h"
#include "net/uSetupHttpFraming.h"
#include "net/uSetupHttpIo.h"
#include "net/uSetupHttpPolicy.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstdio>
#include <variant>

namespace korvane::net {

namespace {

// Standard input and output without buffering: a byte read is a byte taken
// from the pipe (nothing after the request line is consumed) and a write
// goes out at once.
class StandardIo final : public HttpWorkerIo {
public:
    StandardIo() {
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }

    std::optional<std::uint8_t> ReadByte() override {
        errno = 0;
        int c = std::fgetc(stdin);
        if (c != EOF) return static_cast<std::uint8_t>(c);
        if (std::ferror(stdin)) throw SetupError(InputFailureMessage(errno));
        return std::nullopt;
    }

    std::size_t Write(std::string_view data) override {
        if (std::ferror(stdout)) return 0;
        return std::fwrite(data.data(), 1, data.size(), stdout);
    }
};

TransferResult Relay(HttpWorkerIo& io, const HttpTimeouts& timeouts) {
    auto request = ParseRequestLine(ReadRequestLine(io));
    if (!request) return {false, std::string(kInvalidRequest)};
    auto decision = CheckHttpRequest(*request);
    if (auto* refusal = std::get_if<Refusal>(&decision)) return {false, refusal->message};
    return RelayHttpRequest(std::get<AllowedRequest>(decision), LoadNetConfig(), timeouts, io);
}

}  // namespace

int RunHttpWorkerOn(HttpWorkerIo& io, const HttpTimeouts& timeouts) {
    TransferResult result;
    try {
        result = Relay(io, timeouts);
    } catch (const SetupError& error) {
        result.failure = error.what();
    } catch (const std::exception& error) {
        result.failure = DescribeError(error);
    }
    if (result.failure.empty()) return 0;
    if (!result.headerWritten) {
        try {
            WriteAll(io, ErrorLine(result.failure));
        } catch (const SetupError&) {
            // The reader is gone; the exit code still tells.
        }
    }
    return 1;
}

int RunHttpWorker() {
    // A reader that goes away must end the worker with exit code 1 through
    // "Closed output", not kill it.
    platform::IgnoreBrokenPipe();
    StandardIo io;
    return RunHttpWorkerOn(io);
}

}  // namespace korvane::net
