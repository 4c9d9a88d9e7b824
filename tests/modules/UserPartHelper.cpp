// The per-user part of an elevated run, as the installer runs it with
// "--user-part", started as another user by the workstation tests. Its
// network is the central platform stand-in, which confirms every package's
// compatibility as the real one does for a school on a matching release.
#include "DownloadsTestSupport.h"
#include "modules/Workstation/KorvaneUserPart.h"
#include "platform/Services.h"

#include <iostream>

int main() {
    using namespace korvane;
    test::FakeTiming timing;
    test::FakeTransport transport(timing);
    test::FakeCentral central;
    transport.handler = [&](const HttpRequest& request) { return central.Answer(request); };
    KorvaneEngine engine(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{},
                         platform::SystemServices());
    return RunSetupUserPart(engine, std::cin, std::cout);
}
