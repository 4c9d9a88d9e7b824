/*
 * Sends the tablet app to a BOOX tablet through its BOOXDrop HTTP page. RunOnyxTransfer first
 * prepares the APK: PrepareOnyxApk reads the release offer, downloads it into a folder named by
 * its SHA-256 and copies it there as KorvaneONX.apk. SendApkToBooxDrop then checks the address,
 * fetches the tablet's device info, streams a multipart upload, finds the file among the tablet's
 * newest Download entries and reads it back to compare SHA-256 with the local file.
 * NormalizeBooxDropAddress is the single address rule, accepting only http to a private or
 * loopback dotted IPv4 address with a port. Each failure is a SetupError, which RunOnyxTransfer
 * turns into one status-line text.
 */
#include "onyx/uSetupBooxDrop.h"

#include "common/Encoding.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "net/uHttpExchange.h"
#include "net/uSetupHttpErrors.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Random.h"
#include "platform/StreamFile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

namespace korvane::onyx {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTypeAddress = "Wpisz lokalny adres BOOXDrop, np. http://10.1.5.106:8085.";
constexpr std::string_view kBadTabletAddress = "Nieprawidłowy adres tabletu.";
constexpr std::string_view kBadAnswer = "Nieprawidłowa odpowiedź serwera.";
constexpr std::string_view kReadBackRefused =
    "Nie potwierdzono zgodności pliku na tablecie. Nie instaluj go; ponów przesłanie.";
constexpr std::string_view kApkName = "KorvaneONX.apk";
// kConnect and kAnswer are applied by Exchange to every request here, including the upload and the
// read-back.
constexpr milliseconds kConnect{5'000};
constexpr std::chrono::seconds kAnswer{30};
// The answers of the device and the media list; the page is not a bulk service.
constexpr std::size_t kAnswerBytes = 1'048'576;

// The flags record presence only. query and fragment are searched in everything after "://", so a
// '?' anywhere sets query.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;  // the text after ':', possibly empty
    std::string path;
    bool userInfo = false, query = false, fragment = false;
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
    const std::size_t marker = url.find("://");
    if (marker == std::string_view::npos) return std::nullopt;
    UrlParts parts;
    parts.scheme = std::string(url.substr(0, marker));
    std::string_view rest = url.substr(marker + 3);
    parts.query = rest.find('?') != std::string_view::npos;
    parts.fragment = rest.find('#') != std::string_view::npos;
    // The authority ends at the first '/', '?' or '#'. path stops before any query or fragment and
    // stays empty when none of these characters follow.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
        std::string_view tail = rest.substr(end);
        parts.path = std::string(tail.substr(0, tail.find_first_of("?#")));
    }
    if (authority.find('@') != std::string_view::npos) parts.userInfo = true;
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        parts.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    parts.host = std::string(authority);
    return parts;
}

// Empty parts are kept: "1..2" gives three parts with an empty middle, and "1.2.3.4." gives five.
// The caller's check for exactly four parts therefore also rejects doubled or trailing dots.
std::vector<std::string_view> SplitDots(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t dot = host.find('.', at);
        parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) return parts;
        at = dot + 1;
    }
}

// A decimal byte without a leading zero: "010" would be read as octal by
// some parsers and reach another machine.
std::optional<int> AddressByte(std::string_view part) {
    // The pattern accepts one to three digits without a leading zero, so 256 to 999 pass it and
    // are rejected by the range check below.
    static const Regex pattern("^(0|[1-9][0-9]{0,2})\\z");
    if (!pattern.Matches(part)) return std::nullopt;
    int value = 0;
    // The pattern guarantees only digits of at most three places, so the from_chars result needs
    // no error check.
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    return value;
}

// Every byte outside letters, digits and "-_.~" is percent-encoded with uppercase hex, one %XX per
// byte, so a multi-byte UTF-8 character becomes several escapes. For example '{' becomes %7B and a
// space becomes %20.
std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

net::HttpExchange Exchange(const std::string& url) {
    net::HttpExchange exchange;
    exchange.url = url;
    exchange.connectTimeout = kConnect;
    exchange.stallTimeout = kAnswer;
    return exchange;
}

// An answer of the tablet as a JSON object (device, media list).
Json FetchObject(const std::string& url) {
    net::HttpBodyLimit limit;
    limit.bytes = kAnswerBytes;
    limit.characters = 0;
    net::HttpFetched fetched = net::FetchHttp(Exchange(url), net::NetConfig{}, limit);
    // An oversized body is not treated as a transport failure. It falls through to the status
    // check and then to kBadAnswer, so a 200 reply over 1 MiB reads as a bad answer.
    if (!fetched.tooLarge && fetched.outcome.end != net::HttpExchangeEnd::Complete) {
        throw SetupError(net::TransportFailureMessage(fetched.outcome.curlCode));
    }
    if (fetched.head.status != 200) {
        throw SetupError("Serwer odmówił operacji (HTTP " + std::to_string(fetched.head.status) + ").");
    }
    std::optional<Json> answer = fetched.tooLarge ? std::nullopt : TryParseJson(fetched.body);
    if (!answer || !answer->is_object()) throw SetupError(std::string(kBadAnswer));
    return *std::move(answer);
}

// The multipart body of the upload, streamed: the fields, the APK read in
// blocks while it is sent, the closing boundary. Memory stays flat in the
// APK's size.
class MultipartApk {
public:
    // The file is opened and measured up front, and an empty file or one above kOnyxMaxApkSize is
    // refused. head_ and tail_ are built once, so Size() is known before the first Read.
    MultipartApk(const fs::path& apk, const std::string& boundary) : file_(apk, std::ios::binary) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(apk, ec);
        if (!file_ || ec || size == 0 || size > static_cast<std::uintmax_t>(kOnyxMaxApkSize)) {
            throw SetupError("Brak sprawdzonego APK.");
        }
        fileBytes_ = size;
        // Each plain field is a boundary line, a Content-Disposition header, a blank line, the
        // value and CRLF. The file part's header below is left open so the APK bytes follow it
        // directly.
        auto field = [&](std::string_view name, std::string_view value) {
            head_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
            head_ += value;
            head_ += "\r\n";
        };
        field("dir", "Download");
        field("sender", "KORVANE SETUP");
        head_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                 apk.filename().string() + "\"\r\nContent-Type: application/vnd.android.package-archive\r\n\r\n";
        // The closing boundary starts with CRLF to end the file part and ends with "--" to mark
        // the last part.
        tail_ = "\r\n--" + boundary + "--\r\n";
    }

    // The total of all Read results must equal this value, because it is sent as the body size.
    // Read throws when the file turns out shorter than measured.
    std::uint64_t Size() const { return head_.size() + fileBytes_ + tail_.size(); }

    // Fills out in order: the rest of head_, then file bytes, then tail_. One call may mix head
    // and file bytes but never file bytes and the tail, so the call that finishes the file returns
    // short and the next one starts the tail. Once everything is sent, Read returns 0.
    std::size_t Read(char* out, std::size_t room) {
        std::size_t written = Copy(head_, headSent_, out, room);
        if (written == room) return written;
        if (fileSent_ < fileBytes_) {
            // want is the smaller of the room left and the file bytes not yet sent. For example,
            // room 16384 with 10 head bytes already written and 5000 file bytes left asks for
            // 5000.
            const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(room - written, fileBytes_ - fileSent_));
            file_.read(out + written, want);
            const auto got = static_cast<std::size_t>(file_.gcount());
            if (got == 0) throw SetupError("Brak sprawdzonego APK.");  // shorter than when it was measured
            fileSent_ += got;
            return written + got;
        }
        return written + Copy(tail_, tailSent_, out + written, room - written);
    }

private:
    // Copies from the sent offset and advances it. Once the text is used up it copies nothing,
    // which is how Read moves on to the next section.
    static std::size_t Copy(const std::string& text, std::size_t& sent, char* out, std::size_t room) {
        const std::size_t count = std::min(room, text.size() - sent);
        std::memcpy(out, text.data() + sent, count);
        sent += count;
        return count;
    }

    std::ifstream file_;
    std::string head_, tail_;
    std::uint64_t fileBytes_ = 0, fileSent_ = 0;
    std::size_t headSent_ = 0, tailSent_ = 0;
};

void Upload(const std::string& address, const fs::path& apk) {
    std::array<std::uint8_t, 16> random{};
    platform::RandomBytes(random);
    // Sixteen random bytes in lowercase hex make a new 32-character boundary suffix for every
    // upload.
    const std::string boundary = "----KorvaneSETUP" + HexLower(random);
    MultipartApk body(apk, boundary);

    net::HttpExchange exchange = Exchange(address + "/api/storage/upload");
    exchange.method = "POST";
    // The callback captures body by reference, and body lives in this function until FetchHttp has
    // returned.
    exchange.bodySource = [&body](char* out, std::size_t room) { return body.Read(out, room); };
    exchange.bodySize = body.Size();
    exchange.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
    // The answer body is not used; only the transport outcome and the status decide success.
    net::HttpFetched fetched = net::FetchHttp(exchange, net::NetConfig{}, net::HttpBodyLimit{});
    if (!fetched.tooLarge && fetched.outcome.end != net::HttpExchangeEnd::Complete) {
        throw SetupError(net::TransportFailureMessage(fetched.outcome.curlCode));
    }
    // Any 2xx status counts as accepted, whereas FetchObject requires exactly 200.
    if (fetched.head.status < 200 || fetched.head.status > 299) {
        throw SetupError("BOOXDrop nie przyjął APK (HTTP " + std::to_string(fetched.head.status) + ").");
    }
}

// The tablet's path of the uploaded APK, from the newest entries of its
// "Download" media.
std::string FindUpload(const std::string& address) {
    // Asks for the 100 newest Download entries, refreshed and sorted by time descending, so the
    // first match FindBooxDropUpload meets is the newest. UrlEncode escapes the braces, quotes and
    // colons for the query string.
    const std::string args =
        R"({"mediaType":"Download","limit":100,"offset":0,"refresh":true,"sortBy":"time","sortOrder":"desc"})";
    return FindBooxDropUpload(FetchObject(address + "/api/media/list?args=" + UrlEncode(args)));
}

// Where the read-back goes: never more bytes than the APK has.
class ReadBackSink : public net::HttpExchangeSink {
public:
    // limit is the local APK size. file_ is a reference, so the StreamFile must outlive the sink.
    ReadBackSink(platform::StreamFile& file, std::uint64_t limit) : file_(file), limit_(limit) {}
    // Returns false for any status other than 200. status is kept so ReadBack can refuse the
    // result by status as well.
    bool Head(const net::HttpHead& head) override {
        status = head.status;
        return status == 200;
    }
    bool Body(std::string_view chunk) override {
        // Compares with the room left rather than adding, so the check cannot overflow. A chunk
        // that would push the file past the APK size sets overflow and none of it is written.
        if (chunk.size() > limit_ - file_.Size()) {
            overflow = true;
            return false;
        }
        file_.Write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        return true;
    }
    long status = 0;
    bool overflow = false;

private:
    platform::StreamFile& file_;
    std::uint64_t limit_;
};

// Deletes the path when the scope ends, including on exceptions, and ignores removal errors, so
// ReadBack's temporary copy is cleaned up on each exit path.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    fs::path path_;
};

void ReadBack(const std::string& address, const std::string& tabletPath, const fs::path& apk,
              const std::string& expectedSha) {
    // The copy sits beside the APK, with ".received" appended to the full file name.
    const fs::path received = apk.string() + ".received";
    RemovedAtEnd removed(received);
    std::error_code ec;
    // The guard is set up before this removal, and a leftover from an earlier run is deleted so
    // the exclusive create below does not meet it.
    fs::remove(received, ec);
    std::optional<platform::StreamFile> file = platform::StreamFile::CreateExclusive(received, 0600);
    if (!file) throw SetupError("Nie utworzono pliku " + received.string() + ".");
    // The limit is the local APK's size, so a tablet answer longer than the file is cut off and
    // refused rather than stored.
    ReadBackSink sink(*file, fs::file_size(apk));
    const net::HttpExchangeOutcome outcome = net::PerformHttpExchange(
        Exchange(address + "/api/storage/file?args=" + UrlEncode(tabletPath) + "&sender=KORVANE"), net::NetConfig{},
        sink);
    // The file is closed before hashing, so Sha256FileHex reads the completely written file.
    file->SyncAndClose();
    // Only transport failures get the transport message. A non-200 status, an overflow, any other
    // incomplete end or a hash mismatch all give kReadBackRefused.
    if (outcome.end == net::HttpExchangeEnd::Failed || outcome.end == net::HttpExchangeEnd::HeaderTooLarge) {
        throw SetupError(net::TransportFailureMessage(outcome.curlCode));
    }
    if (sink.status != 200 || sink.overflow || outcome.end != net::HttpExchangeEnd::Complete ||
        !EqualsIgnoreAsciiCase(Sha256FileHex(received), expectedSha)) {
        throw SetupError(std::string(kReadBackRefused));
    }
}

}  // namespace

std::string FindBooxDropUpload(const Json& answer) {
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) throw SetupError("Odpowiedź BOOXDrop nie zawiera listy plików.");
    auto list = data->find("list");
    if (list == data->end() || !list->is_array()) throw SetupError("Odpowiedź BOOXDrop nie zawiera listy plików.");
    for (const Json& element : *list) {
        if (!element.is_object()) continue;
        auto path = element.find("path");
        if (path == element.end() || !path->is_string()) continue;
        std::string windows = path->get<std::string>();
        // Slashes become backslashes only to find the last path part, so either separator works.
        // The returned path is the untouched original text.
        std::replace(windows.begin(), windows.end(), '/', '\\');
        // With no separator, find_last_of gives npos and npos + 1 wraps to 0, so the whole string
        // is taken as the name.
        const std::string name = windows.substr(windows.find_last_of('\\') + 1);
        if (AsciiLower(name) == AsciiLower(kApkName)) return path->get<std::string>();
    }
    throw SetupError(
        "BOOXDrop odebrał wysyłkę, ale nie potwierdził pliku KorvaneONX.apk. Sprawdź Odebrane / Receive.");
}

std::string NormalizeBooxDropAddress(std::string_view typed, std::string_view reference) {
    std::string text(Trim(typed));
    static const Regex lastByte("^[1-9][0-9]{0,2}\\z");
    if (lastByte.Matches(text) && std::stoi(text) <= 254) {
        const std::optional<UrlParts> base = SplitUrl(reference);
        const std::vector<std::string_view> parts = base ? SplitDots(base->host) : std::vector<std::string_view>{};
        if (parts.size() != 4) throw SetupError("Wpisz pełny adres pokazany przez BOOXDrop.");
        text = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + "." + text;
    }
    if (text.find("://") == std::string::npos) text = "http://" + text;

    const std::optional<UrlParts> url = SplitUrl(text);
    // Only an empty or root path is allowed, with no user info, query or fragment.
    if (!url || url->scheme != "http" || url->userInfo || url->query || url->fragment ||
        (!url->path.empty() && url->path != "/")) {
        throw SetupError(std::string(kTypeAddress));
    }
    std::optional<int> port;
    // A ':' with nothing after it leaves the port empty and is treated as no port.
    if (url->port && !url->port->empty()) {
        static const Regex digits("^[0-9]{1,5}\\z");
        if (!digits.Matches(*url->port) || std::stoi(*url->port) < 1 || std::stoi(*url->port) > 65535) {
            throw SetupError(std::string(kTypeAddress));
        }
        port = std::stoi(*url->port);
    }
    const std::vector<std::string_view> parts = SplitDots(url->host);
    if (parts.size() != 4) throw SetupError(std::string(kTypeAddress));
    std::array<int, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<int> value = AddressByte(parts[i]);
        if (!value) throw SetupError(std::string(kBadTabletAddress));
        bytes[i] = *value;
    }
    // The accepted ranges are 10/8, 172.16/12, 192.168/16 and loopback 127/8; every other address
    // is refused.
    const bool isPrivate = bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
                           (bytes[0] == 192 && bytes[1] == 168) || bytes[0] == 127;
    if (!isPrivate) throw SetupError("BOOXDrop musi być dostępny w lokalnej sieci szkoły.");

    // The scheme's default port never counts as typed.
    static const Regex typedPort(":\\d+/?\\z");
    if (!port || !typedPort.Matches(std::string(Trim(typed)))) port = kBooxDropDefaultPort;
    return "http://" + url->host + ":" + std::to_string(*port);
}

fs::path OnyxTabletsCache() { return platform::GetKnownFolders().localAppData / "KorvaneSETUP" / "tablets"; }

fs::path PrepareOnyxApk(OnyxCentral& central, std::string_view version, const OnyxProgress& progress,
                        const fs::path& tabletsCache) {
    progress("Pobieranie wykazu aplikacji " + std::string(version) + "…");
    const Json offer = ReadOnyxRelease(central, version);
    // The folder is named by the offer's sha256, so each distinct APK content gets its own cache
    // folder.
    const fs::path folder = tabletsCache / offer["sha256"].get<std::string>();
    progress("Pobieranie KORVANE ONX " + std::string(version) + ", build " + std::to_string(offer["build"].get<int>()) +
             "…");
    const fs::path cached = DownloadOnyxApk(central, offer, folder);
    const fs::path sent = folder / std::string(kApkName);
    std::error_code ec;
    fs::remove(sent, ec);  // a link left there is replaced, never followed
    // copy_file with default options fails if the target exists, which the removal above is there
    // to prevent; the error text is shown to the operator.
    fs::copy_file(cached, sent, ec);
    if (ec) throw SetupError("Nie skopiowano APK do " + sent.string() + ": " + ec.message());
    return sent;
}

void SendApkToBooxDrop(std::string_view address, const fs::path& apk, const OnyxProgress& progress) {
    std::string a(address);
    try {
        if (NormalizeBooxDropAddress(a, a) != a) throw SetupError("");
    } catch (const SetupError&) {
        throw SetupError("Nieprawidłowy adres BOOXDrop.");
    }
    std::error_code ec;
    // The APK is checked before any network traffic starts.
    if (!fs::is_regular_file(apk, ec)) throw SetupError("Brak sprawdzonego APK.");

    const Json device = FetchObject(a + "/api/device");
    auto model = device.find("model");
    // A missing or non-string model falls back to "BOOX" and is used only in the progress text.
    const std::string modelText = model != device.end() && model->is_string() ? model->get<std::string>() : "BOOX";
    // The expected hash is taken from the local file before the upload, and ReadBack compares the
    // tablet's copy with it.
    const std::string sha = Sha256FileHex(apk);
    progress("Przesyłanie KorvaneONX.apk przez BOOXDrop — " + modelText + "…");
    Upload(a, apk);
    const std::string tabletPath = FindUpload(a);
    progress("Sprawdzanie przesłanego APK…");
    ReadBack(a, tabletPath, apk, sha);
}

std::optional<std::string> RunOnyxTransfer(OnyxCentral& central, std::string_view version, std::string_view address,
                                           const fs::path& tabletsCache, const OnyxProgress& progress) {
    // Every std::exception becomes status-line text; nullopt means the read-back matched.
    try {
        const fs::path apk = PrepareOnyxApk(central, version, progress, tabletsCache);
        SendApkToBooxDrop(address, apk, progress);
        return std::nullopt;
    } catch (const std::exception& error) {
        return "Nie przesłano aplikacji: " + std::string(error.what()) +
               " Porównaj adres i port z ekranem BOOXDrop; tablet musi pozostać wybudzony.";
    }
}

}  // namespace korvane::onyx
