/*
 * Writes a ZIP archive through libzip whose entries are stored uncompressed, carry one fixed
 * modification time and a Unix regular-file mode. The constructor replaces any existing file and
 * opens a fresh archive. Add hands libzip a buffer source per entry and keeps the string alive in
 * Impl::contents, because libzip only reads the data when Close runs. Close writes everything and
 * nulls the handle. If Close never ran or failed, the destructor discards the archive instead.
 */
#include "tools/release/ZipWriter.h"

#include "common/Errors.h"

#include <zip.h>

#include <ctime>
#include <vector>

namespace korvane::release {

namespace {

// 2024-01-01 00:00:00 UTC: any fixed time keeps packages reproducible.
constexpr std::time_t kEntryTime = 1704067200;

}  // namespace

struct ZipWriter::Impl {
    zip_t* archive = nullptr;
    std::filesystem::path path;
    // libzip reads the buffers at close time; they live until then.
    std::vector<std::unique_ptr<std::string>> contents;
};

ZipWriter::ZipWriter(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    // ZIP_EXCL makes zip_open fail on an existing file, so any old archive is removed first;
    // std::filesystem::remove simply returns false when nothing is there.
    std::filesystem::remove(path);
    int error = 0;
    impl_->archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!impl_->archive) throw SetupError("Nie utworzono archiwum: " + path.string());
}

ZipWriter::~ZipWriter() {
    if (impl_->archive) zip_discard(impl_->archive);
}

void ZipWriter::Add(std::string_view name, std::string content, unsigned mode) {
    auto stored = std::make_unique<std::string>(std::move(content));
    // The last argument 0 tells libzip not to free the buffer, which is why the string is kept in
    // contents.
    zip_source_t* source = zip_source_buffer(impl_->archive, stored->data(), stored->size(), 0);
    if (!source) throw SetupError("Nie dodano pliku do archiwum: " + std::string(name));
    const zip_int64_t index = zip_file_add(impl_->archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // When zip_file_add fails, the source still belongs to the caller and is freed here.
        zip_source_free(source);
        throw SetupError("Nie dodano pliku do archiwum: " + std::string(name));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    // Stored, not deflated: packaging stays fast for large debug builds and
    // the installer reads both forms alike.
    if (zip_set_file_compression(impl_->archive, entry, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_mtime(impl_->archive, entry, kEntryTime, 0) != 0 ||
        zip_file_set_external_attributes(impl_->archive, entry, 0, ZIP_OPSYS_UNIX,
                                         (0100000u | (mode & 0777u)) << 16) != 0) {
        throw SetupError("Nie ustawiono atrybutów pliku w archiwum: " + std::string(name));
    }
    impl_->contents.push_back(std::move(stored));
}

void ZipWriter::Close() {
    if (zip_close(impl_->archive) != 0) {
        const std::string message = zip_strerror(impl_->archive);
        throw SetupError("Nie zapisano archiwum " + impl_->path.string() + ": " + message);
    }
    // Nulling the handle stops the destructor from discarding an archive that has already been
    // written.
    impl_->archive = nullptr;
    impl_->contents.clear();
}

}  // namespace korvane::release
