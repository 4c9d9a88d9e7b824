/*
 * Reads a package ZIP through libzip, whose functions are looked up on the first call of Zip().
 * The constructor opens the archive from a duplicate of the held file's descriptor with libzip's
 * consistency check. It then lists every entry's name, declared size, directory flag and external
 * attributes. Extract streams one entry in 1 MiB blocks into an output file and counts the bytes
 * actually written against the caller's limit. Every libzip failure becomes a SetupError with the
 * same damaged-archive message.
 */
#include "modules/Packages/KorvaneZip.h"

#include "common/Errors.h"
#include "platform/LoadedLibrary.h"

#include <zip.h>

#include <span>

namespace korvane {
namespace {

constexpr std::string_view kDamagedArchive = "Uszkodzone archiwum paczki.";
// The read buffer of one Extract call: 1 MiB.
constexpr std::size_t kBlock = 1 << 20;

// libzip, loaded when the first archive is opened (platform/LoadedLibrary.h):
// the HTTP worker's processes never open one.
struct LibZip {
    decltype(&zip_fdopen) fdopen;
    decltype(&zip_discard) discard;
    decltype(&zip_get_num_entries) numEntries;
    decltype(&zip_stat_init) statInit;
    decltype(&zip_stat_index) statIndex;
    decltype(&zip_file_get_external_attributes) externalAttributes;
    decltype(&zip_fopen_index) fopenIndex;
    decltype(&zip_fread) readFile;
    decltype(&zip_fclose) closeFile;
};

const LibZip& Zip() {
    // A failed load throws and is tried again by the next archive.
    static const LibZip api = [] {
        const platform::LoadedLibrary library(KORVANE_LIBZIP_SONAME);
        return LibZip{
            library.Get<decltype(&zip_fdopen)>("zip_fdopen"),
            library.Get<decltype(&zip_discard)>("zip_discard"),
            library.Get<decltype(&zip_get_num_entries)>("zip_get_num_entries"),
            library.Get<decltype(&zip_stat_init)>("zip_stat_init"),
            library.Get<decltype(&zip_stat_index)>("zip_stat_index"),
            library.Get<decltype(&zip_file_get_external_attributes)>("zip_file_get_external_attributes"),
            library.Get<decltype(&zip_fopen_index)>("zip_fopen_index"),
            library.Get<decltype(&zip_fread)>("zip_fread"),
            library.Get<decltype(&zip_fclose)>("zip_fclose"),
        };
    }();
    return api;
}

}  // namespace

struct KorvaneZipReader::Impl {
    zip_t* archive = nullptr;
    // discard closes the archive without writing anything back.
    ~Impl() {
        if (archive != nullptr) Zip().discard(archive);
    }
};

KorvaneZipReader::KorvaneZipReader(const platform::HeldFile& archive) : impl_(std::make_unique<Impl>()) {
    // A duplicate, so the held file keeps its own descriptor.
    platform::UniqueFd descriptor = archive.Duplicate();
    int error = 0;
    // libzip owns the descriptor once it opened the archive.
    impl_->archive = Zip().fdopen(descriptor.Get(), ZIP_CHECKCONS, &error);
    if (impl_->archive == nullptr) throw SetupError(std::string(kDamagedArchive));
    // Released only after fdopen succeeded: when it fails, the UniqueFd still owns the descriptor
    // and closes it as the throw unwinds.
    descriptor.Release();
    const zip_int64_t count = Zip().numEntries(impl_->archive, 0);
    if (count < 0) throw SetupError(std::string(kDamagedArchive));
    entries_.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t stat;
        Zip().statInit(&stat);
        // An entry whose name or size libzip cannot report makes the whole archive damaged, since
        // both are used later.
        if (Zip().statIndex(impl_->archive, i, ZIP_FL_ENC_GUESS, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            throw SetupError(std::string(kDamagedArchive));
        }
        KorvaneZipEntry entry;
        entry.index = i;
        entry.name = stat.name;
        entry.size = stat.size;
        // A directory is known only by a trailing "/", for example "bin/".
        entry.directory = !entry.name.empty() && entry.name.back() == '/';
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (Zip().externalAttributes(impl_->archive, i, 0, &system, &attributes) != 0) {
            throw SetupError(std::string(kDamagedArchive));
        }
        entry.externalAttributes = attributes;
        // The upper attribute bits are meaningful as a mode only when the made-by system is Unix.
        entry.unixAttributes = system == ZIP_OPSYS_UNIX;
        entries_.push_back(std::move(entry));
    }
}

KorvaneZipReader::~KorvaneZipReader() = default;

std::optional<std::uint64_t> KorvaneZipReader::Extract(const KorvaneZipEntry& entry, platform::StreamFile& out,
                                                       std::uint64_t limit) {
    // The Closer below closes the entry on every return and throw.
    zip_file_t* file = Zip().fopenIndex(impl_->archive, entry.index, 0);
    if (file == nullptr) throw SetupError(std::string(kDamagedArchive));
    struct Closer {
        zip_file_t* file;
        ~Closer() { Zip().closeFile(file); }
    } closer{file};
    std::vector<std::uint8_t> buffer(kBlock);
    std::uint64_t written = 0;
    for (;;) {
        // Never ask for more than one byte past the limit: a bomb stops here.
        const std::uint64_t room = limit - written + 1;
        const zip_int64_t got = Zip().readFile(file, buffer.data(), std::min<std::uint64_t>(buffer.size(), room));
        if (got < 0) throw SetupError(std::string(kDamagedArchive));
        // A zero-byte read is the end of the entry; the count written is returned.
        if (got == 0) return written;
        // The excess block is never written; what earlier blocks wrote stays in out.
        if (static_cast<std::uint64_t>(got) > limit - written) return std::nullopt;
        out.Write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        written += static_cast<std::uint64_t>(got);
    }
}

}  // namespace korvane
