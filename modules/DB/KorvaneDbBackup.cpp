// Copies of exactly one school database, streamed through gzip so that no
// plain dump ever touches the disk, and their restore into the same instance.
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ProcessStream.h"
#include "platform/Random.h"
#include "platform/StreamFile.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Time limit handed to both streaming calls below; running out leaves the outcome incomplete,
// which is reported as a timeout.
constexpr milliseconds kStreamBudget{30 * 60 * 1000};
// Size of the deflate output buffer, of the reader's input buffer and of each chunk hashed in
// DecompressedSha.
constexpr std::size_t kChunk = 256 * 1024;
constexpr const char* kNotThisSchool = "Kopia nie jest potwierdzona kopia tej jednej szkolnej bazy.";
// InvokeDbArchiveStream compares a caught message with this text to decide whether to rethrow it
// unchanged, so this wording is how damage is told apart from any other stream failure.
constexpr const char* kDamaged = "Skompresowana kopia szkoly jest niepelna lub uszkodzona.";
constexpr const char* kStreamBroken = "Przerwano strumien kopii szkolnej bazy. Zachowano stan operacji.";

// gzip at the default ("optimal") level into a file created exclusively.
class GzipWriter {
public:
    // Exclusive creation with mode 0600 makes the constructor throw if the file already exists;
    // windowBits 15 + 16 makes zlib write a gzip wrapper (header and CRC trailer) around a 32
    // KiB-window deflate stream.
    explicit GzipWriter(const fs::path& file) {
        auto created = platform::StreamFile::CreateExclusive(file, 0600);
        if (!created) throw SetupError(kStreamBroken);
        file_.emplace(std::move(*created));
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw SetupError(kStreamBroken);
        }
        // Set only after deflateInit2 succeeded, so the destructor never calls deflateEnd on a
        // stream zlib did not initialise.
        ready_ = true;
    }
    ~GzipWriter() {
        if (ready_) deflateEnd(&z_);
    }
    void Write(std::span<const std::uint8_t> data) { Deflate(data, Z_NO_FLUSH); }
    // The SHA-256 of the compressed bytes as written.
    std::string Finish() {
        // Z_FINISH with no new input drains whatever deflate still buffers and appends the gzip
        // trailer; it must come after the last Write, and the file is synced before the hash of
        // every written byte is returned.
        Deflate({}, Z_FINISH);
        file_->SyncAndClose();
        return written_.FinalHex();
    }

private:
    // Each pass offers the whole out_ buffer; a pass that fills it completely may have more output
    // pending, so the loop repeats, and a pass that leaves room means all input was taken (or,
    // with Z_FINISH, the stream is complete). Every produced slice is hashed and written in the
    // same order, so the hash always equals the file's bytes.
    void Deflate(std::span<const std::uint8_t> data, int flush) {
        // zlib's next_in is a non-const pointer, but deflate only reads from it.
        z_.next_in = const_cast<Bytef*>(data.data());
        z_.avail_in = static_cast<uInt>(data.size());
        do {
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) throw SetupError(kStreamBroken);
            const std::span<const std::uint8_t> produced(out_, sizeof out_ - z_.avail_out);
            written_.Update(produced);
            file_->Write(produced);
        } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
    }
    // Zero-initialised so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z_{};
    bool ready_ = false;
    std::optional<platform::StreamFile> file_;
    Sha256 written_;
    std::uint8_t out_[kChunk];
};

// Reads a gzip file back; Read returns 0 at the end and throws the damage
// message for a truncated or corrupt stream.
class GzipReader {
public:
    explicit GzipReader(const fs::path& file) : in_(file, std::ios::binary) {
        // windowBits 15 + 16 accepts only a gzip stream, so a raw or zlib-wrapped file fails
        // inflate and is reported as damage.
        if (!in_ || inflateInit2(&z_, 15 + 16) != Z_OK) throw SetupError(kDamaged);
        ready_ = true;
    }
    ~GzipReader() {
        if (ready_) inflateEnd(&z_);
    }
    // Loops until at least one byte has been produced or the stream ended; for example, with a 64
    // KiB span and an inflate step yielding 10 KiB, it returns 10240 without trying to fill the
    // rest. Once ended_ is set, the loop is skipped and every later call returns 0.
    std::size_t Read(std::span<std::uint8_t> out) {
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        while (z_.avail_out == out.size() && !ended_) {
            if (z_.avail_in == 0) {
                in_.read(reinterpret_cast<char*>(buffer_), sizeof buffer_);
                z_.next_in = buffer_;
                z_.avail_in = static_cast<uInt>(in_.gcount());
                // End of file before Z_STREAM_END means the archive was cut short.
                if (z_.avail_in == 0) throw SetupError(kDamaged);  // ended inside the stream
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                // Concatenated members are not ours: anything after the end is damage.
                if (z_.avail_in > 0 || in_.peek() != std::char_traits<char>::eof()) throw SetupError(kDamaged);
                ended_ = true;
            } else if (rc != Z_OK) {
                throw SetupError(kDamaged);
            }
        }
        // Bytes written into the caller's span in this call.
        return out.size() - z_.avail_out;
    }

private:
    std::ifstream in_;
    z_stream z_{};
    bool ready_ = false, ended_ = false;
    std::uint8_t buffer_[kChunk];
};

// Inflates the whole archive to hash the plain dump it contains, so the result can be compared
// with the descriptor's sql_sha256; any damage found on the way throws kDamaged.
std::string DecompressedSha(const fs::path& archive) {
    GzipReader reader(archive);
    Sha256 sha;
    std::vector<std::uint8_t> chunk(kChunk);
    while (std::size_t n = reader.Read(chunk)) sha.Update(std::span<const std::uint8_t>(chunk.data(), n));
    return sha.FinalHex();
}

// Only the error code part of the tool's stderr is kept, e.g. "ERROR 1045 (28000): Access denied"
// yields "ERROR 1045 (28000)"; with no match the message carries an empty field.
std::string StreamFailure(const std::string& errorOutput, int code) {
    static const Regex error("ERROR ?[0-9]+(?: ?\\([0-9A-Z]{5}\\))?", Regex::IgnoreCase);
    auto m = error.Search(errorOutput);
    return "Kopia lub odtworzenie jednej bazy nie powiodlo sie; " + (m ? (*m)[0] : std::string()) +
           "; kod procesu " + std::to_string(code) + ". Zachowano stan operacji.";
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    // Time is counted in 100-nanosecond ticks; whole seconds go to gmtime_r and the remainder is
    // printed as seven digits, so a remainder of 12345 ticks prints as ".0012345".
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ticks % 10'000'000));
    return text;
}

// All three pipes are opened and the tool runs in its own folder.
platform::Process StartTool(const fs::path& exe, const std::vector<std::string>& args) {
    platform::ProcessStart start;
    start.program = exe;
    start.args = args;
    start.directory = exe.parent_path();
    start.pipeStdin = start.pipeStdout = start.pipeStderr = true;
    return platform::Process::Start(start);
}

struct StreamHashes {
    // Filled only by a backup; a restore returns both fields empty.
    std::string sql;      // of the plain dump
    std::string archive;  // of the compressed bytes as written
};

// Runs the tool with the archive on the other end of its output (backup) or
// input (restore); a backup returns both hashes of what it wrote.
StreamHashes InvokeDbArchiveStream(const fs::path& exe, const std::vector<std::string>& args, const fs::path& archive,
                                  bool restore) {
    // Killed on every way out by the guard below unless it has already exited.
    platform::Process tool = StartTool(exe, args);
    struct Kill {
        platform::Process& p;
        ~Kill() {
            // An exit code already recorded means nothing is left to kill.
            if (p.Valid() && !p.ExitCode() && p.Running()) {
                p.Terminate(-1);
                p.Wait(milliseconds(5000));
            }
        }
    } kill{tool};
    platform::StreamOutcome outcome;
    Sha256 sql;
    StreamHashes hashes;
    try {
        if (restore) {
            GzipReader reader(archive);
            outcome = platform::StreamProcessInput(
                tool, [&](std::span<std::uint8_t> out) { return reader.Read(out); }, 65536, kStreamBudget);
        } else {
            // A dump reads nothing, so its stdin is closed at once.
            tool.CloseStdin();
            // On any throw the writer's destructor releases zlib, and the part file it created is
            // removed by the caller.
            GzipWriter writer(archive);
            outcome = platform::StreamProcessOutput(
                tool,
                [&](std::span<const std::uint8_t> data) {
                    sql.Update(data);
                    writer.Write(data);
                },
                65536, kStreamBudget);
            // Finish runs only for a complete stream; an incomplete one is reported as a timeout
            // below.
            if (outcome.complete) hashes.archive = writer.Finish();
        }
    } catch (const SetupError& e) {
        // Reader damage keeps its message; every other SetupError, including failed creation of
        // the output file, becomes kStreamBroken. Exceptions of other types pass through
        // unchanged.
        if (std::string_view(e.what()) == kDamaged) throw;
        throw SetupError(kStreamBroken);
    }
    if (!outcome.complete) throw SetupError("Przekroczono czas kopii lub odtworzenia szkolnej bazy.");
    // After the stream ends, the tool gets up to a minute to exit.
    auto code = tool.Wait(milliseconds(60'000));
    if (!code) throw SetupError("Przekroczono czas kopii lub odtworzenia szkolnej bazy.");
    // A non-zero exit is reported before inputRefused, so a failing restore shows the server's
    // error code.
    if (*code != 0) throw SetupError(StreamFailure(outcome.errorOutput, *code));
    // The client stopped accepting input before the whole archive was sent, so even an exit code
    // of 0 does not confirm the restore.
    if (outcome.inputRefused) throw SetupError(kStreamBroken);
    if (!restore) hashes.sql = sql.FinalHex();
    return hashes;
}

}  // namespace

// Every identity, format, path and compressed-hash mismatch throws kNotThisSchool; only after the
// compressed bytes match is the archive inflated in full and its plain hash compared, a mismatch
// there throwing kDamaged. The archive is therefore read twice.
void AssertKorvaneSchoolBackup(const KorvaneDbIdentity& identity, const fs::path& archive, const Json& descriptor) {
    AssertDbIdentity(identity);
    // Exactly 64 lowercase hex digits.
    static const Regex sha("^[a-f0-9]{64}$");
    // Makes is_regular_file report false instead of throwing when the path cannot be examined.
    std::error_code ec;
    if (!descriptor.is_object() || JsonString(descriptor, "format") != "school-sql-gzip-1" ||
        JsonString(descriptor, "database") != KorvaneDbName(identity) ||
        JsonString(descriptor, "installation_id") != identity.installationId ||
        !sha.Matches(JsonString(descriptor, "sha256")) || !fs::is_regular_file(archive, ec) ||
        platform::IsSymlink(archive) || Sha256FileHex(archive) != JsonString(descriptor, "sha256")) {
        throw SetupError(kNotThisSchool);
    }
    if (DecompressedSha(archive) != JsonString(descriptor, "sql_sha256")) throw SetupError(kDamaged);
}

Json BackupKorvaneSchoolDatabase(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root,
                                 const fs::path& archive) {
    Json receipt;
    // The receipt filled here supplies schema_sha256 for the descriptor.
    KorvaneDbPlan plan = db::ProvenDbPlan(engine, identity, root, &receipt);
    // Read before the dump runs; its version is what the descriptor records.
    const KorvaneDbEngine engineNow = GetKorvaneDbEngine();
    db::AwaitOwnDbListener(engine, plan);
    const SecretText secret = db::ReadDbSecret(plan.root / "private/root.dpapi");
    AddKorvaneSetupSecret(engine.log, secret);
    // A fresh random name per run keeps concurrent runs from sharing an option file; the file is
    // removed when options goes out of scope.
    DbClientOptionFile options(plan.root / "private" / ("backup-client-" + NewGuid().Hex32() + ".ini"), secret,
                               plan.socket);
    const fs::path part = archive.string() + ".part";
    platform::CreateDirectoriesNoLinks(archive.parent_path());
    // Removes the part file on every way out; after the rename succeeds the path no longer exists
    // and the error is ignored.
    struct RemovePart {
        fs::path part;
        ~RemovePart() {
            std::error_code ec;
            fs::remove(part, ec);
        }
    } removePart{part};
    // A part file of an interrupted run is never a copy; it must not block this one.
    std::error_code ec;
    fs::remove(part, ec);

    std::vector<std::string> args = options.Arguments();
    // The single transaction gives a consistent snapshot without table locks; --databases with
    // --add-drop-database makes the dump drop and recreate this database by name, so a restore
    // replaces it, and --hex-blob writes binary columns as hex.
    args.insert(args.end(), {"--single-transaction", "--skip-lock-tables", "--routines", "--events", "--triggers",
                             "--hex-blob", "--add-drop-database", "--databases", plan.database});
    const StreamHashes hashes = InvokeDbArchiveStream(db::DbTool(plan.root, "mariadb-dump.exe"), args, part, false);

    Json descriptor = Json::object();
    descriptor["format"] = "school-sql-gzip-1";
    descriptor["database"] = plan.database;
    descriptor["installation_id"] = identity.installationId;
    descriptor["sha256"] = hashes.archive;
    descriptor["sql_sha256"] = hashes.sql;
    descriptor["bytes"] = fs::file_size(part);
    descriptor["created_utc"] = UtcNow();
    // Carried so a restore can write the schema hash back into the receipt.
    descriptor["schema_sha256"] = JsonString(receipt, "schema_sha256");
    // The engine that made the dump, even where the package was upgraded
    // since the installation: a restore compares it with the engine then.
    descriptor["engine_version"] = engineNow.version;
    // Verified while still ".part": an older copy is replaced only by a proven one.
    AssertKorvaneSchoolBackup(identity, part, descriptor);
    // Replaces any older archive at the destination only after the part file passed every check.
    fs::rename(part, archive, ec);
    if (ec) throw SetupError(kStreamBroken);
    return descriptor;
}

// The archive is verified and the engines compared before any client runs, so a rejected restore
// changes no database; the receipt is written only after the client exited with 0.
void RestoreKorvaneSchoolDatabase(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root,
                                  const fs::path& archive, const Json& descriptor) {
    AssertKorvaneSchoolBackup(identity, archive, descriptor);
    Json receipt;
    KorvaneDbPlan plan = db::ProvenDbPlan(engine, identity, root, &receipt);
    // Both the engine the instance was made with and the one installed now
    // must be the dump's (an upgraded package is noticed here too).
    if (JsonString(receipt, "engine_version") != JsonString(descriptor, "engine_version") ||
        GetKorvaneDbEngine().version != JsonString(descriptor, "engine_version")) {
        throw SetupError("Odtworzenie wymaga zgodnego silnika MariaDB. Nie zmieniono zadnej bazy.");
    }
    db::AwaitOwnDbListener(engine, plan);
    const SecretText secret = db::ReadDbSecret(plan.root / "private/root.dpapi");
    AddKorvaneSetupSecret(engine.log, secret);
    DbClientOptionFile options(plan.root / "private" / ("restore-client-" + NewGuid().Hex32() + ".ini"), secret,
                               plan.socket);
    std::vector<std::string> args = options.Arguments();
    // Lets the mariadb client process the dump's bytes as given, including NUL bytes, instead of
    // treating them as interactive text.
    args.push_back("--binary-mode");
    InvokeDbArchiveStream(db::DbTool(plan.root, "mariadb.exe"), args, archive, true);
    // The restored data carry the schema of the dump, so the receipt takes that hash and marks the
    // schema complete.
    receipt["schema_sha256"] = JsonString(descriptor, "schema_sha256");
    receipt["schema_complete"] = true;
    db::WriteDbReceipt(plan.root, receipt);
}

}  // namespace korvane
