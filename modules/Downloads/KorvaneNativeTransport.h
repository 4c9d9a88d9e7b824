#pragma once
// The engine's transport through the installer executable: every request is
// one "KorvaneSETUP.exe --http-worker" process. The request line goes to its
// standard input; its standard output brings the header line and then the
// raw body, streamed as it arrives.
#include "modules/Downloads/KorvaneTransport.h"

#include <filesystem>
#include <memory>

namespace korvane {

class KorvaneNativeTransport : public KorvaneTransport {
public:
    KorvaneNativeTransport(std::filesystem::path executable, platform::Clock& clock);
    ~KorvaneNativeTransport() override;  // disposes
    KorvaneNativeTransport(const KorvaneNativeTransport&) = delete;
    KorvaneNativeTransport& operator=(const KorvaneNativeTransport&) = delete;

    HttpResponse Send(const HttpRequest& request, std::chrono::milliseconds timeout) override;

    // Kills every request process still running (from any thread) and
    // refuses new requests.
    void Dispose();
    // Request processes started and not yet ended or released.
    std::size_t LiveCount() const;

    struct Shared;

private:
    std::filesystem::path executable_;
    platform::Clock& clock_;
    std::shared_ptr<Shared> shared_;
};

// New-KorvaneHttpClient: the native transport through `executable` (the
// installer the request or the driving script names). Throws SetupError
// "Brak natywnego transportu KorvaneSETUP. Uruchom instalator EXE ponownie."
// when the path is empty, not absolute or names no regular file.
std::unique_ptr<KorvaneNativeTransport> NewKorvaneHttpClient(const std::filesystem::path& executable,
                                                             platform::Clock& clock);

}  // namespace korvane
