/*
 * Builds the fixtures the net tests share: X.509 certificates made in memory with OpenSSL, an
 * in-memory stream pair that drives the HTTP worker and splits its output into a JSON header line
 * and a body, a loopback httplib server that records requests and counts connections, and helpers
 * for temporary files and environment variables. MakeCertificate signs with the issuer's key when
 * one is given, so a chain is built by making the authority first and passing it in. Routes must
 * be registered on LoopbackServer::Http() before Start, because Start binds, spawns the listening
 * thread and waits for it. Temporary files all live in one folder per process, which is removed at
 * exit.
 */
#include "tests/net/NetTestSupport.h"

#include "common/Encoding.h"
#include "platform/Random.h"
#include "common/Sha256.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace korvane::test {

namespace {

// Turns a failed OpenSSL step into an exception, so a broken fixture stops the test instead of
// yielding a half-built certificate.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names both issuer and subject, so values that refer to them, such as a key
// identifier of "hash", can be computed. The extension is appended at the end (-1); X509_add_ext
// keeps its own copy, so the local one is freed.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// One folder per test process, removed at exit.
struct TempFolderOwner {
    // The random suffix keeps concurrent test processes from sharing, or deleting, each other's
    // files.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korvane-net-test-" + NewGuid().Hex32());
    TempFolderOwner() { std::filesystem::create_directories(path); }
    // Removal errors are ignored so that destruction at process exit never throws.
    ~TempFolderOwner() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A function-local static creates the folder on first use and removes it, with everything written
// under it, at process exit.
const std::filesystem::path& TempFolder() {
    static const TempFolderOwner folder;
    return folder.path;
}

// The server's thread pool, counting the connections handed to it.
class CountingPool : public httplib::TaskQueue {
public:
    // Runs four worker threads. accepted_ refers to the server's counter, so this pool must not
    // outlive the LoopbackServer that holds that counter.
    explicit CountingPool(std::atomic<int>& accepted) : accepted_(accepted), pool_(4) {}
    // Each connection the server accepts arrives here as one task. The count therefore rises
    // before the task runs, and it includes connections whose TLS handshake later fails.
    void enqueue(std::function<void()> task) override {
        ++accepted_;
        pool_.enqueue(std::move(task));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    std::atomic<int>& accepted_;
    httplib::ThreadPool pool_;
};

}  // namespace

// ---- certificates ----------------------------------------------------------

std::vector<std::uint8_t> TestCertificate::Der() const {
    // The first call, with a null output, only measures the size. The second call writes the bytes
    // and advances the pointer it is given, which is why a copy of der.data() is passed.
    int size = i2d_X509(certificate.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(certificate.get(), &out);
    return der;
}

std::string TestCertificate::Pem() const {
    // A memory BIO collects the PEM text. The data pointer stays owned by the BIO, so it is copied
    // into the string before the BIO is freed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string TestCertificate::Sha256Hex() const {
    auto der = Der();
    return HexLower(Sha256Digest(der));
}

TestCertificate MakeCertificate(const CertificateSpec& spec, const TestCertificate* issuer) {
    TestCertificate made;
    // Each certificate gets a fresh P-256 key; no key is shared between certificates made here.
    made.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Check(made.key != nullptr, "key");
    made.certificate.reset(X509_new(), &X509_free);
    X509* certificate = made.certificate.get();

    X509_set_version(certificate, 2);
    // A process-wide counter gives each certificate a distinct serial (1, 2, 3, ...), so an issuer
    // and its leaves never share one.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // Validity is set as offsets in seconds from the current time. The defaults, -3600 and 86400,
    // mean valid from an hour ago until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.validToSeconds);
    X509_set_pubkey(certificate, made.key.get());

    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer and is signed with its own key.
    X509* signer = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));

    if (spec.authority) {
        // An authority gets a critical CA:TRUE and certificate- and CRL-signing key usage; a leaf
        // gets CA:FALSE only.
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(certificate, signer, NID_basic_constraints, "CA:FALSE");
    }
    std::string alternative;
    for (const auto& dns : spec.dnsNames) alternative += (alternative.empty() ? "" : ",") + ("DNS:" + dns);
    for (const auto& ip : spec.ipAddresses) alternative += (alternative.empty() ? "" : ",") + ("IP:" + ip);
    if (!alternative.empty()) AddExtension(certificate, signer, NID_subject_alt_name, alternative);
    // This comes after X509_set_pubkey because the "hash" identifier is computed from the
    // subject's public key.
    AddExtension(certificate, signer, NID_subject_key_identifier, "hash");

    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    // Signing comes last because the signature covers every field set above; any later change
    // would invalidate it.
    Check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign");
    return made;
}

// ---- worker streams --------------------------------------------------------

std::optional<std::uint8_t> MemoryIo::ReadByte() {
    // Returns nullopt once every input byte has been read, which tells the worker its input has
    // ended.
    if (consumed_ == input_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(input_[consumed_++]);
}

std::size_t MemoryIo::Write(std::string_view data) {
    // The room shrinks to zero at capacity, and from then on every write stores nothing and
    // returns 0. A write that straddles the limit is cut short: with capacity 10, 7 bytes already
    // written and 5 offered, 3 are stored.
    std::size_t room = capacity_ - output_.size();
    std::size_t n = std::min(room, data.size());
    output_.append(data.substr(0, n));
    return n;
}

// Adds the line feed that ends one request line.
std::string RequestLine(const Json& request) {
    return WriteJson(request) + "\n";
}

WorkerRun RunWorker(const std::string& input, const net::HttpTimeouts& timeouts, std::size_t capacity) {
    MemoryIo io(input, capacity);
    WorkerRun run;
    // Runs the worker to completion on the in-memory streams; consumed then shows how far it read
    // its input.
    run.exitCode = net::RunHttpWorkerOn(io, timeouts);
    run.consumed = io.Consumed();
    const std::string& output = io.Output();
    // Only the text before the first line feed is the header. When the output has no line feed at
    // all, headerLine, header and body all stay empty.
    auto lineEnd = output.find('\n');
    if (lineEnd != std::string::npos) {
        run.headerLine = output.substr(0, lineEnd);
        // Unparsable header text yields a default Json instead of failing, so a test can still
        // inspect headerLine.
        run.header = TryParseJson(run.headerLine).value_or(Json());
        run.body = output.substr(lineEnd + 1);
    }
    return run;
}

WorkerRun RunWorker(const Json& request, const net::HttpTimeouts& timeouts) {
    return RunWorker(RequestLine(request), timeouts);
}

// ---- loopback server -------------------------------------------------------

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const TestCertificate& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate.get(), tls.key.get())), tls_(true) {}

// stop is called before join so that listen_after_bind returns and the join cannot wait forever.
// joinable guards the case where Start never launched the thread.
LoopbackServer::~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Start() {
    // Runs for every request before routing and always returns Unhandled, so it only records the
    // request and normal routing carries on. The mutex guards seen_ because the handler runs on
    // the pool threads.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.method, request.target, request.headers, request.body});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The logger runs once for each answered request, whether or not a route matched it.
    server_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++logged_; });
    // Replaces the server's own task queue so that every accepted connection is counted.
    server_->new_task_queue = [this] { return new CountingPool(accepted_); };
    // Binding to any free port before the thread starts means Port() and Origin() are valid as
    // soon as Start returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about one second (500 × 2 ms) for the listening thread to report that it is
    // running, so a request sent right after Start is not refused.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string LoopbackServer::Origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackServer::Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

// The server is stopped when it leaves scope, leaving a port that was free a moment earlier and
// has nothing listening on it now.
int UnusedPort() {
    LoopbackServer server;
    server.Start();
    return server.Port();  // closed when the server stops
}

std::filesystem::path WriteTempFile(const std::string& name, const std::string& text) {
    auto path = TempFolder() / name;
    // Truncates any earlier file of the same name, so reusing a name replaces its text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Remembers whether the variable existed, so that a variable that was unset is unset again
    // rather than restored as empty.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // Puts back the value seen at construction, or unsets the variable if it had none.
    if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
    else unsetenv(name_.c_str());
}

}  // namespace korvane::test
