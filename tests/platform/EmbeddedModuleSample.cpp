// A module for the embedded-module tests: one exported entry, one function
// the export list keeps inside, and an initialiser that must have run.
namespace {
int offset = 0;
struct Initialise {
    Initialise() { offset = 1; }
} initialise;
}  // namespace

extern "C" int KorvaneSampleNext(int value) { return value + offset; }
extern "C" int KorvaneSampleHidden() { return 7; }
