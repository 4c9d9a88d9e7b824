#pragma once
// How the shell reaches the windows: one C entry point of the window module.
// The module (the windows, their toolkit and its libraries) is carried
// inside KorvaneSETUP.exe and loaded only by the window run modes, so the
// headless modes never map the window toolkit. This header is the whole
// contract; it names no toolkit type.

namespace korvane {
// The section of the executable that carries the module (set at build time).
inline constexpr const char* kWindowModuleSection = ".korvane.window";
// The exported entry point.
inline constexpr const char* kWindowModuleEntry = "KorvaneWindowMain";
}  // namespace korvane

extern "C" {

// Which window the command line selected.
enum KorvaneWindowKind {
    KorvaneSetupOrStationWindow = 0,  // the SAL station window or the setup window
    KorvaneProgramUpdateWindow = 1,   // --update-program with five values
};

struct KorvaneWindowStart {
    int argc;
    char** argv;                 // the process's own command line
    int window;                  // a KorvaneWindowKind
    const char* buildIdentity;   // the caption's build identity text, UTF-8
};

// Runs the window run mode to its end; returns the process exit code.
// Every failure is reported inside; nothing is thrown across.
int KorvaneWindowMain(const KorvaneWindowStart* start);
typedef int (*KorvaneWindowMainFunction)(const KorvaneWindowStart* start);

}  // extern "C"
