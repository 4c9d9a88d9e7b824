/*
 * Runs one HTTP request through a libcurl easy handle and hands the answer to a sink as it
 * arrives. Exchange configures the handle, then curl_easy_perform drives its static callbacks.
 * Header lines build an HttpHead, which reaches the sink once, at the end of the final block or
 * before the first body chunk; body chunks follow. A callback that refuses records the first end
 * reason in end_, and Run turns that reason into the outcome. With a certificate check set, an
 * OpenSSL verify callback decides at depth 0 and the prerequest callback blocks the send unless it
 * accepted; BoundedSink and FetchHttp collect the answer in memory under a bound.
 */
#include "net/uHttpExchange.h"

#include "common/Utf.h"
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace korvane::net {

namespace {

// Given to CURLOPT_BUFFERSIZE, so it is a long, as curl_easy_setopt expects for that option.
constexpr long kChunkBytes = 65536;

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

// The static runs curl_global_init once and keeps its result, so after a failed global init every
// call returns null and Run reports CURLE_FAILED_INIT.
CURL* NewCurl() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    return init == CURLE_OK ? curl_easy_init() : nullptr;
}

// curl_slist_append returns the list head, or null while leaving the old list intact. Release
// comes before reset because the old nodes are part of the grown list and must not be freed; on
// failure the list keeps its earlier entries.
bool Append(Slist& list, const std::string& entry) {
    curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

// The certificate decision of one exchange, reached from the OpenSSL verify
// callback through the context's extra data.
struct CertificateCheckContext {
    ServerCertificateCheck check;
    // Starts true and only falls; any certificate that OpenSSL did not preverify clears it before
    // the depth-0 decision reads it.
    bool chainVerified = true;  // every certificate so far verified by the authorities
    bool accepted = false;
    bool refused = false;
};

// One index for all contexts, allocated once; a negative value makes InstallServerCertificateCheck
// fail.
int CertificateContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The first i2d_X509 call only measures; the second writes and advances out. A size of zero or
// less, or a short write, gives an empty vector, which VerifyServerCertificate treats as a
// refusal.
std::vector<std::uint8_t> CertificateDer(X509* certificate) {
    int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != size) return {};
    return der;
}

// Runs for every certificate of the chain, the server's (depth 0) last; only
// that one decides. Returning 0 aborts the handshake.
int VerifyServerCertificate(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return 0;
    auto* context =
        static_cast<CertificateCheckContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CertificateContextIndex()));
    // Once refused, every later call for the same context fails too.
    if (context == nullptr || context->refused) return 0;
    if (preverified != 1) context->chainVerified = false;
    // Certificates above depth 0 pass here whatever OpenSSL concluded, so the caller's check alone
    // decides, using chainVerified.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;

    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    std::vector<std::uint8_t> der = certificate != nullptr ? CertificateDer(certificate) : std::vector<std::uint8_t>{};
    bool accepted = false;
    try {
        // An empty DER refuses without calling the check.
        accepted = !der.empty() && context->check(der, context->chainVerified);
    } catch (...) {
        accepted = false;  // nothing may escape into OpenSSL
    }
    // Both flags are written, so OnBeforeSend sees accepted and Run sees refused.
    context->accepted = accepted;
    context->refused = !accepted;
    return accepted ? 1 : 0;
}

// Stores a pointer to the Exchange's member in the SSL_CTX, so the Exchange must live until the
// handshake ends; it does, since Run performs the transfer inside it.
bool InstallServerCertificateCheck(void* sslContext, CertificateCheckContext& context) {
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    if (CertificateContextIndex() < 0 || SSL_CTX_set_ex_data(ctx, CertificateContextIndex(), &context) != 1)
        return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyServerCertificate);
    return true;
}

// Holds references to the request and the sink, which must outlive it. No state is reset, so an
// object serves one Run.
class Exchange {
public:
    Exchange(const HttpExchange& exchange, HttpExchangeSink& sink) : exchange_(exchange), sink_(sink) {
        certificate_.check = exchange.certificateCheck;
    }

    // Order: build the lists, configure, perform, then map the result. For example, a sink whose
    // Head returns false makes OnHeader return 0, libcurl aborts the transfer, end_ holds Stopped,
    // and the outcome is Stopped with that CURLcode.
    HttpExchangeOutcome Run(const NetConfig& config) {
        CurlHandle curl(NewCurl());
        if (!curl) return Outcome(HttpExchangeEnd::Failed, CURLE_FAILED_INIT);
        curl_ = curl.get();

        // Both lists stay alive through curl_easy_perform because libcurl reads them there rather
        // than copying them.
        Slist headers;
        Slist connectTo;
        bool built = true;
        // The short-circuit stops appending after the first failure.
        for (const std::string& header : exchange_.headers) built = built && Append(headers, header);
        // The body goes at once; no "Expect: 100-continue" round trip.
        built = built && Append(headers, "Expect:");
        for (const std::string& entry : config.connectTo) built = built && Append(connectTo, entry);
        if (!built) return Outcome(HttpExchangeEnd::Failed, CURLE_OUT_OF_MEMORY);
        Configure(config, headers.get(), connectTo.get());
        // Configure keeps going after a failed option; this returns the first one.
        if (setupError_ != CURLE_OK) return Outcome(HttpExchangeEnd::Failed, setupError_);

        CURLcode code = curl_easy_perform(curl_);
        // A successful transfer whose head was never delivered still gives it to the sink; a
        // refusal there ends as Stopped.
        if (code == CURLE_OK && !headDelivered_ && !DeliverHead()) return Outcome(HttpExchangeEnd::Stopped, code);
        if (code == CURLE_OK) return Outcome(HttpExchangeEnd::Complete, code);
        // A reason recorded by a callback wins over a certificate refusal and over a plain
        // failure.
        if (end_) return Outcome(*end_, code);
        if (certificate_.refused) return Outcome(HttpExchangeEnd::CertificateRefused, code);
        return Outcome(HttpExchangeEnd::Failed, code);
    }

private:
    HttpExchangeOutcome Outcome(HttpExchangeEnd end, CURLcode code) const {
        return {end, static_cast<int>(code), headDelivered_};
    }

    // Only the first failing option is kept in setupError_.
    template <typename Value>
    void Set(CURLoption option, Value value) {
        CURLcode code = curl_easy_setopt(curl_, option, value);
        if (code != CURLE_OK && setupError_ == CURLE_OK) setupError_ = code;
    }

    void Configure(const NetConfig& config, curl_slist* headers, curl_slist* connectTo) {
        // Keeps CURLOPT_POSTFIELDS non-null for an empty body, so the zero-byte POST is sent from
        // memory and the unset read callback is not used.
        static const char kNoBody[] = "";
        Set(CURLOPT_URL, exchange_.url.c_str());  // copied by libcurl
        if (exchange_.pathAsIs) Set(CURLOPT_PATH_AS_IS, 1L);
        // Only http and https, and no redirect is followed; a 3xx answer goes to the sink as
        // received.
        Set(CURLOPT_PROTOCOLS_STR, "http,https");
        Set(CURLOPT_FOLLOWLOCATION, 0L);
        Set(CURLOPT_MAXREDIRS, 0L);
        // Credentials are never taken from a netrc file.
        Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        Set(CURLOPT_USERAGENT, exchange_.userAgent.c_str());
        Set(CURLOPT_HTTPHEADER, headers);
        // Time-outs run without signals.
        Set(CURLOPT_NOSIGNAL, 1L);
        Set(CURLOPT_BUFFERSIZE, kChunkBytes);
        Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange_.connectTimeout.count()));
        if (exchange_.totalTimeout.count() > 0)
            Set(CURLOPT_TIMEOUT_MS, static_cast<long>(exchange_.totalTimeout.count()));
        // The transfer aborts once it averages under 1 byte per second for stallTimeout seconds;
        // for example, a 30 s setting trips after 30 s with nothing arriving.
        if (exchange_.stallTimeout.count() > 0) {
            Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(exchange_.stallTimeout.count()));
        }
        if (connectTo != nullptr) Set(CURLOPT_CONNECT_TO, connectTo);

        // An empty proxy keeps libcurl from picking one up from the environment.
        if (exchange_.useProxy) {
            // A proxy's CONNECT answer does not reach OnHeader, so it cannot pass for the server's
            // head.
            Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        } else {
            Set(CURLOPT_PROXY, "");
        }

        // A streamed POST declares bodySize up front, and OnRead must supply exactly that many
        // bytes.
        if (exchange_.method == "POST" && exchange_.bodySource) {
            Set(CURLOPT_POST, 1L);
            Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange_.bodySize));
            Set(CURLOPT_READFUNCTION, &Exchange::OnRead);
            Set(CURLOPT_READDATA, static_cast<void*>(this));
        } else if (exchange_.method == "POST") {
            Set(CURLOPT_POST, 1L);
            Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange_.body.size()));
            Set(CURLOPT_POSTFIELDS, exchange_.body.empty() ? static_cast<const void*>(kNoBody)
                                                           : static_cast<const void*>(exchange_.body.data()));
        } else {
            // Every method other than "POST" is sent as GET.
            Set(CURLOPT_HTTPGET, 1L);
        }

        if (!config.caFile.empty()) {
            // Exactly the configured authorities.
            Set(CURLOPT_CAINFO, config.caFile.c_str());
            // Clearing CAPATH leaves caFile as the only source of authorities.
            Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (exchange_.certificateCheck) {
            // The check is the trust: it decides inside the handshake, and
            // the request waits for its verdict.
            Set(CURLOPT_SSL_VERIFYPEER, 0L);
            Set(CURLOPT_SSL_VERIFYHOST, 0L);
            // With no session reuse, each connection does a full handshake, which runs the verify
            // callback.
            Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
            Set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::OnSslContext);
            Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
            // The prerequest callback is a second gate after the handshake: nothing is sent unless
            // the check accepted.
            Set(CURLOPT_PREREQFUNCTION, &Exchange::OnBeforeSend);
            Set(CURLOPT_PREREQDATA, static_cast<void*>(this));
        } else {
            // Host name checking at level 2 requires the certificate to match the URL's host.
            Set(CURLOPT_SSL_VERIFYPEER, 1L);
            Set(CURLOPT_SSL_VERIFYHOST, 2L);
        }
        // The progress callback runs only when a cancel poll is given; NOPROGRESS 0 turns it on.
        if (exchange_.cancelled) {
            Set(CURLOPT_NOPROGRESS, 0L);
            Set(CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
            Set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
        }

        Set(CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
        Set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        Set(CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
        Set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    }

    static CURLcode OnSslContext(CURL*, void* sslContext, void* self) {
        auto* exchange = static_cast<Exchange*>(self);
        // A failed installation becomes CURLE_SSL_CERTPROBLEM, which IsCertificateFailure counts
        // as a certificate failure.
        return InstallServerCertificateCheck(sslContext, exchange->certificate_) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
    }

    // Runs on the established connection just before the request is sent.
    static int OnBeforeSend(void* self, char*, char*, int, int) {
        auto* exchange = static_cast<Exchange*>(self);
        // If the depth-0 decision never happened, accepted is still false, and the request is
        // aborted and marked refused.
        if (exchange->certificate_.accepted && !exchange->certificate_.refused) return CURL_PREREQFUNC_OK;
        exchange->certificate_.refused = true;
        return CURL_PREREQFUNC_ABORT;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* exchange = static_cast<Exchange*>(self);
        // A nonzero return aborts the transfer; end_ then gives Cancelled instead of Failed.
        if (!exchange->exchange_.cancelled()) return 0;
        exchange->Stop(HttpExchangeEnd::Cancelled);
        return 1;
    }

    static std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* self) {
        try {
            // bodySource's count goes back to libcurl as is; 0 ends the body.
            return static_cast<Exchange*>(self)->exchange_.bodySource(data, size * count);
        } catch (...) {
            return CURL_READFUNC_ABORT;  // nothing may cross the library
        }
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        std::size_t bytes = size * count;
        // Returning 0 instead of the given size makes libcurl abort the transfer.
        return static_cast<Exchange*>(self)->Header(std::string_view(data, bytes)) ? bytes : 0;
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
        std::size_t bytes = size * count;
        return static_cast<Exchange*>(self)->Body(std::string_view(data, bytes)) ? bytes : 0;
    }

    // The first reason wins; the false return lets callers end with return Stop(...).
    bool Stop(HttpExchangeEnd end) {
        if (!end_) end_ = end;
        return false;
    }

    // One header line (status line, field, or the blank line that ends a
    // block). Interim 1xx blocks are skipped; trailers after the body are ignored.
    bool Header(std::string_view line) {
        // After delivery, further lines such as trailers are accepted and dropped.
        if (headDelivered_) return true;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // The blank line ends a block; the status comes from libcurl, not from parsing the status
        // line.
        if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
            // An interim block, such as 100 followed by 200, is discarded, and the next block is
            // collected afresh.
            if (status >= 100 && status < 200) {
                head_.fields.clear();
                return true;
            }
            return DeliverHead();
        }
        // Each status line starts a new block, so only the fields of the last block remain.
        if (line.starts_with("HTTP/")) {
            head_.fields.clear();
            return true;
        }
        auto colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string_view::npos) return true;
        std::string_view value = Trim(line.substr(colon + 1));
        // A value over 32768 bytes after trimming, or a 201st field, stops the exchange as
        // HeaderTooLarge.
        if (value.size() > kMaxHeaderValueBytes || head_.fields.size() >= kMaxHeaderFields)
            return Stop(HttpExchangeEnd::HeaderTooLarge);
        // The name is kept untrimmed, with its letter case as received.
        head_.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        return true;
    }

    bool DeliverHead() {
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &head_.status);
        headDelivered_ = true;
        // headDelivered_ is set before the sink is called, so a refused head still counts as
        // delivered and is never offered twice.
        return sink_.Head(head_) || Stop(HttpExchangeEnd::Stopped);
    }

    bool Body(std::string_view chunk) {
        // A body chunk that arrives before the head was handed over delivers the head first.
        if (!headDelivered_ && !DeliverHead()) return false;
        return sink_.Body(chunk) || Stop(HttpExchangeEnd::Stopped);
    }

    const HttpExchange& exchange_;
    HttpExchangeSink& sink_;
    CURL* curl_ = nullptr;
    CURLcode setupError_ = CURLE_OK;
    CertificateCheckContext certificate_;
    HttpHead head_;
    bool headDelivered_ = false;
    std::optional<HttpExchangeEnd> end_;
};

class BoundedSink final : public HttpExchangeSink {
public:
    BoundedSink(HttpFetched& fetched, const HttpBodyLimit& limit) : fetched_(fetched), limit_(limit) {}

    bool Head(const HttpHead& head) override {
        fetched_.head = head;
        return true;
    }

    bool Body(std::string_view chunk) override {
        // The body never exceeds limit_.bytes, so room cannot wrap. For example, with a limit of
        // 196608, 196000 bytes held and a 1000-byte chunk, 608 bytes are kept, tooLarge is set,
        // and the exchange stops.
        std::uint64_t room = limit_.bytes - fetched_.body.size();
        if (chunk.size() > room) {
            fetched_.body.append(chunk.substr(0, static_cast<std::size_t>(room)));
            fetched_.tooLarge = true;
            return false;
        }
        fetched_.body.append(chunk);
        return true;
    }

private:
    HttpFetched& fetched_;
    const HttpBodyLimit& limit_;
};

}  // namespace

// Linear search; on duplicate names the first one wins.
std::optional<std::string> HttpHead::Field(std::string_view name) const {
    for (const auto& [fieldName, value] : fields)
        if (EqualsIgnoreAsciiCase(fieldName, name)) return value;
    return std::nullopt;
}

HttpExchangeOutcome PerformHttpExchange(const HttpExchange& exchange, const NetConfig& config,
                                        HttpExchangeSink& sink) {
    Exchange run(exchange, sink);
    return run.Run(config);
}

HttpFetched FetchHttp(const HttpExchange& exchange, const NetConfig& config, const HttpBodyLimit& limit) {
    HttpFetched fetched;
    BoundedSink sink(fetched, limit);
    fetched.outcome = PerformHttpExchange(exchange, config, sink);
    fetched.head.status = fetched.outcome.headDelivered ? fetched.head.status : 0;
    // The unit bound is checked only after collecting: 100000 ASCII bytes fit the default
    // 196608-byte bound but exceed 65536 units, so tooLarge is set while the body stays whole.
    if (limit.characters > 0 && Utf16Length(fetched.body) > limit.characters) fetched.tooLarge = true;
    return fetched;
}

}  // namespace korvane::net
