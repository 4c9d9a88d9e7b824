/*
 * Speaks just enough of the database's client protocol over a loopback connection to log in with
 * the native password method, run one SQL statement and return the first value of the first row.
 * Wire frames packets with a 3-byte little-endian length and a sequence number, and it turns any
 * error packet into a SetupError. Reader walks a packet body field by field and throws on any
 * short read. QueryDatabase opens the connection and lets LogIn read the greeting, answer it and
 * follow an optional method switch. It then sends the query with sequence 0, drains the whole
 * result set and sends quit.
 */
#include "tools/school-server/DatabaseLogin.h"

#include "common/Errors.h"
#include "platform/Ports.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>

namespace korvane::srv {
namespace {

constexpr std::uint32_t kLongPassword = 0x1, kConnectWithDb = 0x8, kProtocol41 = 0x200, kTransactions = 0x2000,
                        kSecureConnection = 0x8000, kPluginAuth = 0x80000;
// Any packet announcing more than 1 MiB is rejected before its body is read.
constexpr std::size_t kMaxPacket = 1 << 20;
constexpr std::string_view kNativePassword = "mysql_native_password";

[[noreturn]] void Unreadable() { throw SetupError("Nieczytelna odpowiedz bazy serwera szkoly."); }

// Hashes a followed by b as one stream, so Sha1(x, y) equals the SHA-1 of x+y; the empty default
// for b adds nothing.
std::array<std::uint8_t, 20> Sha1(std::string_view a, std::string_view b = {}) {
    std::array<std::uint8_t, 20> out{};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned size = 0;
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(context, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(context, out.data(), &size) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || size != out.size()) throw SetupError("Nie policzono skrotu logowania do bazy serwera szkoly.");
    return out;
}

std::string_view View(const std::array<std::uint8_t, 20>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))); empty for an empty password.
std::string NativeResponse(const std::string& password, std::string_view scramble) {
    // An empty response goes out with a length byte of 0, which is how the login carries an empty
    // password.
    if (password.empty()) return {};
    const auto stage1 = Sha1(password);
    const auto stage2 = Sha1(View(stage1));
    const auto mask = Sha1(scramble, View(stage2));
    std::string out(20, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(stage1[i] ^ mask[i]);
    return out;
}

struct Packet {
    std::uint8_t sequence = 0;
    std::string body;
    std::uint8_t First() const { return body.empty() ? 0 : static_cast<std::uint8_t>(body[0]); }
    // A row whose first value is a length-encoded integer with the 0xfe prefix needs at least 9
    // bytes, so a shorter packet starting with 0xfe can only be the end marker.
    bool IsEnd() const { return First() == 0xfe && body.size() < 9; }
};

class Wire {
public:
    explicit Wire(platform::LoopbackConnection connection) : connection_(std::move(connection)) {}

    Packet Read() {
        auto header = connection_.Receive(4);
        // Receive gives nothing when the peer stops answering within the connection's step wait.
        if (!header) throw SetupError("Baza serwera szkoly przestala odpowiadac.");
        const auto byte = [&](int i) { return static_cast<std::uint8_t>((*header)[static_cast<std::size_t>(i)]); };
        const std::size_t size = byte(0) | (std::size_t{byte(1)} << 8) | (std::size_t{byte(2)} << 16);
        if (size > kMaxPacket) Unreadable();
        Packet packet;
        packet.sequence = byte(3);
        auto body = connection_.Receive(size);
        if (!body) throw SetupError("Baza serwera szkoly przestala odpowiadac.");
        packet.body = std::move(*body);
        // Error packets never reach callers: Refused always throws, so every packet returned here
        // is a non-error reply.
        if (packet.First() == 0xff) Refused(packet.body);
        return packet;
    }

    void Write(std::uint8_t sequence, std::string_view body) {
        std::string packet;
        packet.push_back(static_cast<char>(body.size() & 0xff));
        packet.push_back(static_cast<char>((body.size() >> 8) & 0xff));
        packet.push_back(static_cast<char>((body.size() >> 16) & 0xff));
        packet.push_back(static_cast<char>(sequence));
        packet.append(body);
        if (!connection_.Send(packet)) throw SetupError("Baza serwera szkoly przestala odpowiadac.");
    }

private:
    // ERR: 0xff, error number, '#' and the SQL state, the text.
    [[noreturn]] static void Refused(const std::string& body) {
        if (body.size() < 3) Unreadable();
        // The error number is two bytes, little-endian.
        const unsigned number = static_cast<std::uint8_t>(body[1]) | (static_cast<std::uint8_t>(body[2]) << 8);
        std::string text = body.substr(3);
        // With the protocol-41 layout the text starts with '#' and a five-character SQL state, so
        // "#28000Access denied" is cut to "Access denied".
        if (text.starts_with("#") && text.size() >= 6) text = text.substr(6);
        throw SetupError("Baza serwera szkoly odmowila: ERROR " + std::to_string(number) + ": " + text);
    }

    platform::LoopbackConnection connection_;
};

class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}
    std::string_view Take(std::size_t size) {
        // Every read goes through Take, so running past the end of a packet throws instead of
        // reading out of bounds.
        if (rest_.size() < size) Unreadable();
        auto part = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return part;
    }
    std::uint64_t Int(std::size_t size) {
        std::uint64_t value = 0;
        const auto bytes = Take(size);
        // Little-endian: bytes 2c 01 give 0x012c = 300.
        for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
        return value;
    }
    std::string_view Terminated() {
        const auto end = rest_.find('\0');
        if (end == std::string_view::npos) Unreadable();
        auto part = Take(end);
        // Consumes the NUL itself so the next field starts right after it.
        Take(1);
        return part;
    }
    // A length-encoded integer; nothing for the NULL marker 0xfb.
    std::optional<std::uint64_t> LengthEncoded() {
        const auto first = static_cast<std::uint8_t>(Take(1)[0]);
        // Single bytes below 0xfb are the value itself. After 0xfc, 0xfd and 0xfe follow 2, 3 and
        // 8 bytes, so fc 2c 01 gives 300. The byte 0xff is not a valid prefix.
        if (first < 0xfb) return first;
        if (first == 0xfb) return std::nullopt;
        if (first == 0xfc) return Int(2);
        if (first == 0xfd) return Int(3);
        if (first == 0xfe) return Int(8);
        Unreadable();
    }
    std::size_t Left() const { return rest_.size(); }
    std::string_view Rest() const { return rest_; }

private:
    std::string_view rest_;
};

void LogIn(Wire& wire, const DatabaseLogin& login) {
    const Packet greeting = wire.Read();
    Reader hello(greeting.body);
    // Only greeting protocol 10 is understood.
    if (hello.Int(1) != 10) Unreadable();
    hello.Terminated();  // server version
    hello.Int(4);        // connection id
    std::string scramble(hello.Take(8));
    // Skips the filler byte after the first 8 scramble bytes.
    hello.Take(1);
    std::uint32_t capabilities = static_cast<std::uint32_t>(hello.Int(2));
    hello.Int(1);  // character set
    hello.Int(2);  // status
    // The upper half of the server's capability flags follows the character set and status.
    capabilities |= static_cast<std::uint32_t>(hello.Int(2)) << 16;
    const auto scrambleSize = hello.Int(1);
    hello.Take(10);
    // The scramble layout and 4-byte capability answer below rely on both flags.
    if (!(capabilities & kProtocol41) || !(capabilities & kSecureConnection)) Unreadable();
    // The second scramble part is at least 13 bytes, and only its first 12 are used, the 13th
    // being a terminator. Example: scrambleSize 21 gives max(13, 13) = 13, and 8 + 12 yields a
    // 20-byte scramble; a size of 0 or 8 also reads 13.
    const std::size_t second = scrambleSize > 8 ? std::max<std::size_t>(13, scrambleSize - 8) : 13;
    scramble += hello.Take(second).substr(0, 12);

    const std::uint32_t ours =
        kLongPassword | kConnectWithDb | kProtocol41 | kTransactions | kSecureConnection | kPluginAuth;
    std::string answer;
    for (int i = 0; i < 4; ++i) answer.push_back(static_cast<char>((ours >> (8 * i)) & 0xff));
    // The maximum packet size field is 4 bytes little-endian, 00 00 00 01 = 0x01000000.
    answer.append("\x00\x00\x00\x01", 4);  // largest packet: 16 MiB
    answer.push_back(static_cast<char>(45));  // utf8mb4
    // The handshake response reserves 23 zero bytes after the character set.
    answer.append(23, '\0');
    answer.append(login.user).push_back('\0');
    const std::string response = NativeResponse(login.password, scramble);
    answer.push_back(static_cast<char>(response.size()));
    answer.append(response);
    answer.append(login.database).push_back('\0');
    answer.append(kNativePassword).push_back('\0');
    // Replies continue the greeting's sequence number.
    std::uint8_t sequence = static_cast<std::uint8_t>(greeting.sequence + 1);
    wire.Write(sequence, answer);

    Packet reply = wire.Read();
    // An auth-switch request holds 0xfe, a NUL-terminated method name and new scramble data; only
    // the native method is accepted.
    if (reply.First() == 0xfe) {  // the server asks for a method again, with a fresh scramble
        Reader change(reply.body);
        change.Take(1);
        if (change.Terminated() != kNativePassword) {
            throw SetupError("Baza serwera szkoly wymaga nieobslugiwanej metody logowania.");
        }
        std::string fresh(change.Rest());
        // The fresh scramble may end with a NUL that is not part of it.
        if (!fresh.empty() && fresh.back() == '\0') fresh.pop_back();
        wire.Write(static_cast<std::uint8_t>(reply.sequence + 1), NativeResponse(login.password, fresh));
        reply = wire.Read();
    }
    // After login only an OK packet (0x00) is accepted; errors were already thrown by Read.
    if (reply.First() != 0x00) Unreadable();
}

}  // namespace

std::string QueryDatabase(const DatabaseLogin& login, std::string_view sql, std::chrono::milliseconds stepWait) {
    auto connection = platform::LoopbackConnection::Open(login.port, stepWait);
    if (!connection) throw SetupError("Baza serwera szkoly nie odpowiada na porcie " + std::to_string(login.port) + ".");
    Wire wire(std::move(*connection));
    LogIn(wire, login);

    // Each new command restarts the sequence at 0; 0x03 is the query command.
    wire.Write(0, std::string("\x03", 1) + std::string(sql));
    const Packet head = wire.Read();
    if (head.First() == 0x00) return {};  // a statement without rows
    Reader count(head.body);
    const auto columns = count.LengthEncoded();
    // NULL, zero or more than 4096 columns are treated as unreadable.
    if (!columns || *columns == 0 || *columns > 4096) Unreadable();
    // The column definitions are read and dropped, followed by the end marker that closes them.
    for (std::uint64_t i = 0; i < *columns; ++i) wire.Read();
    if (!wire.Read().IsEnd()) Unreadable();
    std::string first;
    bool seen = false;
    for (Packet row = wire.Read(); !row.IsEnd(); row = wire.Read()) {
        // Later rows are still read so the result set is drained up to its end marker, but only
        // the first row is decoded.
        if (seen) continue;
        Reader values(row.body);
        // A NULL first value leaves the result empty.
        if (auto size = values.LengthEncoded()) first = std::string(values.Take(static_cast<std::size_t>(*size)));
        seen = true;
    }
    wire.Write(0, std::string("\x01", 1));  // quit
    return first;
}

}  // namespace korvane::srv
