#pragma once
// Small text tools shared by the whole program. Text is UTF-8 throughout;
// invalid bytes are tolerated everywhere and count as one unit each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Decodes one UTF-8 sequence at the start of `s`. On success returns the
// code point and sets `len`; on an ill-formed sequence returns -1 with
// len = 1 (the offending byte). Surrogates and overlong forms are ill-formed.
int32_t decodeUtf8(std::string_view s, size_t& len);

// Appends the UTF-8 encoding of code point `cp`.
void appendUtf8(std::string& out, uint32_t cp);

// Unicode White_Space property.
bool isWhiteSpace(int32_t cp);

// Removes leading and trailing Unicode white space; the inside is kept.
std::string_view trimSpace(std::string_view s);

// The text as a double-quoted literal ("%q"): \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uXXXX / \UXXXXXXXX for
// characters that are not printable.
std::string quote(std::string_view s);

// Left-justifies `s` to at least `width` code points ("%-24s"); never truncates.
std::string padRight(std::string_view s, size_t width);

}  // namespace qm
