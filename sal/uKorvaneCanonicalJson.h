#pragma once
// The one text form of a JSON value whose SHA-256 digest a station signs:
// members sorted by name, no white space, strings with the short escapes and
// lower-case "\u" escapes for the other control characters, non-ASCII kept
// as it is. Member names are written in the wire form (common/Json.h).
#include "common/Json.h"

#include <string>

namespace korvane::sal {

// Throws SetupError "Missing canonical value." for a discarded value and for
// a binary one, and "Duplicate canonical member name." for an object that
// names a member twice.
std::string CanonicalJson(const Json& value);

// The request digest: lower-case hexadecimal SHA-256 of the UTF-8 bytes of
// the canonical text.
std::string RequestDigest(const Json& request);

}  // namespace korvane::sal
