#pragma once
// Small text tools shared by the whole program. Text is UTF-8 throughout;
// invalid bytes are tolerated everywhere and count as one unit each.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// For text meant for people: git output, error bodies.
std::string_view trimSpace(std::string_view s);

// Removes leading and trailing HTTP optional white space (space and
// horizontal tab, nothing else): header field values, list members, and the
// entries of NO_PROXY, which are read the same way.
std::string_view trimOws(std::string_view s);

// The text as a double-quoted literal ("%q"): \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uXXXX / \UXXXXXXXX for
// characters that are not printable.
std::string quote(std::string_view s);

// The Unicode bidirectional controls (U+202A-U+202E, U+2066-U+2069): they
// reorder the text around them on a terminal, so "gnp.exe" can read as
// "exe.png". Server text never shows them raw.
bool isBidiControl(int32_t cp);

// Server text made safe for a terminal: C0 controls (but tab, line feed, and
// a carriage return directly before a line feed), DEL, C1 controls,
// bidirectional controls and bytes that are not UTF-8 are written as %q
// writes them (\x1b, \r, \u009b, \u202e, \xff);
// everything else, backslashes included, is kept. Escapes give printable
// ASCII, so applying it twice changes nothing more.
std::string visible(std::string_view s);

// A build log line: like `visible`, but SGR colour sequences (ESC [ digits,
// ";" or ":" ... m) are kept, since build output's colours are expected. A
// line that leaves attributes set gets ESC [0m before its line feed (or at
// its end), so nothing after it, the user's prompt included, inherits them.
std::string visibleLogLine(std::string_view s);

// Left-justifies `s` to at least `width` code points ("%-24s"); never truncates.
std::string padRight(std::string_view s, size_t width);

// ASCII letters lower-cased; every other byte kept (host names, schemes,
// header and member names).
std::string asciiLower(std::string_view s);
// The one case-insensitive comparison: ASCII letters only, byte for byte.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Appends the low `digits` hex digits of `v`, lower case unless `upper`.
void appendHex(std::string& out, uint32_t v, int digits, bool upper = false);
// Every byte of `bytes` as two lower-case hex digits ("\x01\xab" -> "01ab").
std::string hexBytes(std::string_view bytes);
// The value of one hex digit (either case), or -1.
int hexValue(char c);
// `s` as an unsigned number in base 10 or 16: one to `maxDigits` digits and
// nothing else (no sign, no spaces, no "0x"); nothing otherwise. `maxDigits`
// above 19 (base 10) or 16 (base 16) is lowered to them, so the value fits.
std::optional<uint64_t> parseDecimal(std::string_view s, size_t maxDigits = 19);
std::optional<uint64_t> parseHex(std::string_view s, size_t maxDigits = 16);
// Appends `v` in decimal, with leading zeros up to `width` digits.
void appendDecimal(std::string& out, uint64_t v, int width = 0);
// `s` with every byte for which `mustEncode(byte)` holds written as "%XX"
// (upper-case hex), the URL form.
template <class Pred>
std::string percentEncode(std::string_view s, Pred mustEncode) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (mustEncode(c)) {
            out += '%';
            appendHex(out, c, 2, true);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The fields of `s` between `delim`s, empty ones included: "a::b" gives
// "a", "", "b", and "" gives one empty field.
std::vector<std::string_view> split(std::string_view s, char delim);

// The pieces joined into one text, sized once. Prefer it to chains of `+`
// that start from a temporary: g++ 12 at -O2 reports a false -Wrestrict on
// `"literal" + std::string(...)`.
std::string concat(std::initializer_list<std::string_view> pieces);

}  // namespace qm
