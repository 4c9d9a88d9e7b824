#pragma once
// The rules a relative path inside a package, receipt or journal obeys on
// every platform, as Windows would read it: forward slashes only, no drive or
// stream colon, no "." or ".." segment, no reserved device name, and names
// that differ only in letter case are the same file.
#include <string>
#include <string_view>

namespace korvane {

enum class RelativePathFault {
    None,
    Syntax,  // empty, backslash, colon, percent sign, "." or "..", leading "/", "//", trailing "/"
    Name,    // a segment with < > " | ? * or a control character, ending in a dot or blank, or a device name
};

RelativePathFault CheckRelativePath(std::string_view path);

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any case, alone or before a dot.
bool IsReservedDeviceName(std::string_view segment);

// The key under which Windows finds the same file: every letter upper case
// (Unicode simple mapping). Two paths name the same file when their keys are equal.
std::string WindowsPathKey(std::string_view path);

}  // namespace korvane
