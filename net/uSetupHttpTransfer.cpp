#include "net/uSetupHttpTransfer.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "net/uSetupHttpErrors.h"
#include "net/uSetupHttpFraming.h"
#include "net/uSetupHttpIo.h"
#include "net/uSetupHttpPin.h"

#include <curl/curl.h>

#include <limits>
#include <memory>
#include <optional>

namespace korvane::net {

namespace {

constexpr const char* kUserAgent = "KorvaneSETUP/0.9.4";
constexpr std::size_t kMaxHeaderValueBytes = 32768;
constexpr long kChunkBytes = 65536;

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

CURL* NewCurl() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    return init == CURLE_OK ? curl_easy_init() : nullptr;
}

// Header bytes outside ASCII are taken as ISO 8859-1, as the Windows stack
// hands them over.
std::string Latin1ToUtf8(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// Nothing for anything but decimal digits fitting a signed 64-bit value.
std::optional<std::int64_t> ParseContentLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool AppendHeader(Slist& list, const char* header) {
    curl_slist* grown = curl_slist_append(list.get(), header);
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

class Transfer {
public:
    Transfer(const AllowedRequest& request, HttpWorkerIo& io) : request_(request), io_(io) {
        pin_.pin = request.pin;
    }

    TransferResult Run(const NetConfig& config, const HttpTimeouts& timeouts) {
        CurlHandle curl(NewCurl());
        if (!curl) return Result(TransportFailureMessage(CURLE_FAILED_INIT));
        curl_ = curl.get();

        Slist headers;
        Slist connectTo;
        if (!BuildHeaders(headers) || !BuildConnectTo(config, connectTo))
            return Result(TransportFailureMessage(CURLE_OUT_OF_MEMORY));
        Configure(config, timeouts, headers.get(), connectTo.get());
        if (setupError_ != CURLE_OK) return Result(TransportFailureMessage(setupError_));

        CURLcode code = curl_easy_perform(curl_);
        if (code != CURLE_OK) {
            if (pin_.closed && failure_.empty()) failure_ = pin_.failure;
            return Result(failure_.empty() ? TransportFailureMessage(code) : failure_);
        }
        if (!headWritten_ && !FinishHead()) return Result(failure_);
        if (head_.length >= 0 && received_ != static_cast<std::uint64_t>(head_.length))
            return Result(std::string(kIncompleteResponse));
        return Result({});
    }

private:
    TransferResult Result(std::string failure) const { return {headWritten_, std::move(failure)}; }

    // Records the first failure; false so that callbacks can return it.
    bool Fail(std::string_view message) {
        if (failure_.empty()) failure_ = message;
        return false;
    }

    template <typename Value>
    void Set(CURLoption option, Value value) {
        CURLcode code = curl_easy_setopt(curl_, option, value);
        if (code != CURLE_OK && setupError_ == CURLE_OK) setupError_ = code;
    }

    bool BuildHeaders(Slist& headers) const {
        bool ok = AppendHeader(headers, "Accept: application/json");
        if (request_.method == "GET" && request_.centralHost) {
            ok = ok && AppendHeader(headers, "Cache-Control: no-cache") && AppendHeader(headers, "Pragma: no-cache");
        }
        if (request_.method == "POST") {
            ok = ok && AppendHeader(headers, "Content-Type: application/json; charset=utf-8");
        }
        // The body goes at once; no "Expect: 100-continue" round trip.
        return ok && AppendHeader(headers, "Expect:");
    }

    static bool BuildConnectTo(const NetConfig& config, Slist& list) {
        for (const std::string& entry : config.connectTo)
            if (!AppendHeader(list, entry.c_str())) return false;
        return true;
    }

    void Configure(const NetConfig& config, const HttpTimeouts& timeouts, curl_slist* headers,
                   curl_slist* connectTo) {
        static const char kNoBody[] = "";
        const std::string url = request_.url.Rebuilt();
        Set(CURLOPT_URL, url.c_str());  // copied by libcurl
        // The request line carries exactly the path that was checked.
        Set(CURLOPT_PATH_AS_IS, 1L);
        Set(CURLOPT_PROTOCOLS_STR, "http,https");
        Set(CURLOPT_FOLLOWLOCATION, 0L);
        Set(CURLOPT_MAXREDIRS, 0L);
        Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        Set(CURLOPT_USERAGENT, kUserAgent);
        Set(CURLOPT_HTTPHEADER, headers);
        Set(CURLOPT_NOSIGNAL, 1L);
        Set(CURLOPT_BUFFERSIZE, kChunkBytes);
        Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
        Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
        if (connectTo != nullptr) Set(CURLOPT_CONNECT_TO, connectTo);

        // Only the central rows may go through the environment's proxy; an
        // empty proxy keeps libcurl from picking one up for the others.
        if (request_.useProxy) {
            Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        } else {
            Set(CURLOPT_PROXY, "");
        }

        if (request_.method == "POST") {
            Set(CURLOPT_POST, 1L);
            Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
            Set(CURLOPT_POSTFIELDS, request_.body.empty() ? static_cast<const void*>(kNoBody)
                                                          : static_cast<const void*>(request_.body.data()));
        } else {
            Set(CURLOPT_HTTPGET, 1L);
        }

        if (request_.row == HttpRow::PinnedSchoolIdentity) {
            // The pin is the trust: no authority or name check, but the
            // verify callback decides before any request byte is sent.
            Set(CURLOPT_SSL_VERIFYPEER, 0L);
            Set(CURLOPT_SSL_VERIFYHOST, 0L);
            Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
            Set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
            Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
            Set(CURLOPT_PREREQFUNCTION, &Transfer::OnBeforeSend);
            Set(CURLOPT_PREREQDATA, static_cast<void*>(this));
        } else {
            Set(CURLOPT_SSL_VERIFYPEER, 1L);
            Set(CURLOPT_SSL_VERIFYHOST, 2L);
            if (!config.caFile.empty()) {
                // Exactly the configured authorities.
                Set(CURLOPT_CAINFO, config.caFile.c_str());
                Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            }
        }

        Set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        Set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        Set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        Set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    }

    static CURLcode OnSslContext(CURL*, void* sslContext, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        return InstallPinVerification(sslContext, transfer->pin_) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
    }

    // Runs on the established connection just before the request is sent.
    static int OnBeforeSend(void* self, char*, char*, int, int) {
        auto* transfer = static_cast<Transfer*>(self);
        const PinContext& pin = transfer->pin_;
        if (!pin.closed && !pin.certificate.empty()) return CURL_PREREQFUNC_OK;
        transfer->Fail(pin.closed ? std::string_view(pin.failure) : kMissingCertificate);
        return CURL_PREREQFUNC_ABORT;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        std::size_t bytes = size * count;
        return static_cast<Transfer*>(self)->Header(std::string_view(data, bytes)) ? bytes : 0;
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
        std::size_t bytes = size * count;
        return static_cast<Transfer*>(self)->Body(std::string_view(data, bytes)) ? bytes : 0;
    }

    void StartHeaderBlock() {
        contentType_.reset();
        retryAfter_.reset();
        contentLength_.reset();
    }

    // One header line of the answer (status line, field, or the blank line
    // that ends a block). Interim 1xx blocks are skipped; trailers after the
    // body are ignored.
    bool Header(std::string_view line) {
        if (headWritten_) return true;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) {
                StartHeaderBlock();
                return true;
            }
            return FinishHead();
        }
        if (line.starts_with("HTTP/")) {
            StartHeaderBlock();
            return true;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view name = line.substr(0, colon);
        std::string_view value = Trim(line.substr(colon + 1));
        std::optional<std::string>* field = nullptr;
        if (EqualsIgnoreAsciiCase(name, "Content-Type")) field = &contentType_;
        else if (EqualsIgnoreAsciiCase(name, "Retry-After")) field = &retryAfter_;
        else if (EqualsIgnoreAsciiCase(name, "Content-Length")) field = &contentLength_;
        if (field == nullptr || field->has_value()) return true;  // the first one counts
        if (value.size() > kMaxHeaderValueBytes) return Fail(kHeaderTooLarge);
        *field = std::string(value);
        return true;
    }

    bool FinishHead() {
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        head_.status = status;
        head_.contentType = Latin1ToUtf8(contentType_.value_or(""));
        head_.retryAfter = Latin1ToUtf8(retryAfter_.value_or(""));
        head_.length = -1;
        if (contentLength_) {
            auto length = ParseContentLength(*contentLength_);
            if (!length || static_cast<std::uint64_t>(*length) > request_.answerLimit)
                return Fail(kResponseSizeRefused);
            head_.length = *length;
        }
        if (request_.row == HttpRow::PinnedSchoolIdentity) {
            if (pin_.closed) return Fail(pin_.failure);
            if (pin_.certificate.empty()) return Fail(kMissingCertificate);
            head_.certificate = pin_.certificate;
        }
        // From here on the reader has (part of) a header line: no error line.
        headWritten_ = true;
        return Write(ResponseHeaderLine(head_));
    }

    bool Body(std::string_view chunk) {
        if (!headWritten_ && !FinishHead()) return false;
        if (chunk.size() > request_.answerLimit - received_) return Fail(kResponseSizeRefused);
        if (!Write(chunk)) return false;
        received_ += chunk.size();
        return true;
    }

    bool Write(std::string_view data) {
        try {
            WriteAll(io_, data);
            return true;
        } catch (const SetupError& error) {
            return Fail(error.what());
        }
    }

    const AllowedRequest& request_;
    HttpWorkerIo& io_;
    CURL* curl_ = nullptr;
    CURLcode setupError_ = CURLE_OK;
    PinContext pin_;
    std::optional<std::string> contentType_;
    std::optional<std::string> retryAfter_;
    std::optional<std::string> contentLength_;
    ResponseHead head_;
    bool headWritten_ = false;
    std::uint64_t received_ = 0;
    std::string failure_;
};

}  // namespace

TransferResult RelayHttpRequest(const AllowedRequest& request, const NetConfig& config,
                                const HttpTimeouts& timeouts, HttpWorkerIo& io) {
    Transfer transfer(request, io);
    return transfer.Run(config, timeouts);
}

}  // namespace korvane::net
