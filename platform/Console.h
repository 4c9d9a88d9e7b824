#pragma once
// The standard input of a command-line run: the key and credentials are read
// from it, never taken from the command line or the environment.
#include "common/SecretText.h"

#include <cstddef>
#include <optional>

namespace korvane::platform {

// True when standard input is a terminal (a person types), false for a pipe
// or a file (a script feeds it).
bool StandardInputIsTerminal();

// One line of standard input without its line end ("\n" or "\r\n"); on a
// terminal the typed text is not echoed (nor the line end: the caller moves
// to the next line) and the erase and kill keys work. Nothing at the end of
// the input, and nothing when Ctrl+C (or Ctrl+D on an empty line) is typed.
// Bytes beyond maxBytes + 1 are read and dropped, so the next read starts at
// the next line and the caller still sees that the line was too long.
// Reads byte by byte: nothing is buffered past the line end, and no copy of
// the text is left in a stream buffer.
std::optional<SecretText> ReadStandardInputLine(std::size_t maxBytes);

}  // namespace korvane::platform
