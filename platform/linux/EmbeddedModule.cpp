#include "platform/EmbeddedModule.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "platform/SystemInfo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace korvane::platform {
namespace {

// Kernels that refuse executable memory files by default want this flag;
// older kernels do not know it and answer EINVAL.
#ifdef MFD_EXEC
constexpr unsigned kMfdExec = MFD_EXEC;
#else
constexpr unsigned kMfdExec = 0x0010U;
#endif

constexpr std::uint64_t kMaxModuleBytes = 1ull << 30;

[[noreturn]] void Fail(const std::filesystem::path& file, std::string_view section, const std::string& reason) {
    throw SetupError("Nie załadowano modułu " + std::string(section) + " z pliku " + file.string() + ": " +
                     reason + ".");
}

UniqueFd MemoryFile(const std::string& name) {
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return UniqueFd(fd);
}

// Copies the section into the memory file inside the kernel, without a
// buffer of ours; returns 0 or the errno, -1 when the file ended first.
int CopySection(int from, const SectionSpan& span, int to) {
    off_t offset = static_cast<off_t>(span.offset);
    std::uint64_t left = span.size;
    while (left > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        const ssize_t sent = ::sendfile(to, from, &offset, chunk);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (sent == 0) return -1;
        left -= static_cast<std::uint64_t>(sent);
    }
    return 0;
}

// `sourcePath` is what is read, `file` what messages name.
void* LoadModule(const char* sourcePath, const std::filesystem::path& file, std::string_view section) {
    UniqueFd source(::open(sourcePath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!source.Valid()) Fail(file, section, SystemErrorText(errno));
    const std::optional<SectionSpan> span = FindElfSection(source.Get(), section);
    if (!span || span->size == 0) Fail(file, section, "plik nie zawiera tego modułu");
    if (span->size > kMaxModuleBytes) Fail(file, section, "moduł jest za duży");

    const std::string name = "KorvaneSETUP" + std::string(section);
    UniqueFd memory = MemoryFile(name);
    if (!memory.Valid()) Fail(file, section, SystemErrorText(errno));
    if (int error = CopySection(source.Get(), *span, memory.Get())) {
        Fail(file, section, error < 0 ? "plik skończył się przed końcem modułu" : SystemErrorText(error));
    }
    // Sealed, the code cannot change between loading and running.
    if (::fcntl(memory.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        Fail(file, section, SystemErrorText(errno));
    }
    // Through the process id rather than /proc/self, so that a symbolizer
    // started by a sanitizer report can read the module too; the descriptor
    // therefore stays open for the life of the process.
    const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(memory.Get());
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* reason = ::dlerror();
        Fail(file, section, reason ? reason : "nieznany błąd");
    }
    memory.Release();
    return handle;
}

}  // namespace

EmbeddedModule EmbeddedModule::Load(const std::filesystem::path& file, std::string_view section) {
    return EmbeddedModule(LoadModule(file.c_str(), file, section));
}

EmbeddedModule EmbeddedModule::LoadOwn(std::string_view section) {
    // The running file itself: a self-update may have put another file at its path.
    return EmbeddedModule(LoadModule("/proc/self/exe", SelfExecutable(), section));
}

void* EmbeddedModule::Symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) throw SetupError("Moduł nie udostępnia funkcji " + std::string(name) + ".");
    return address;
}

}  // namespace korvane::platform
