#pragma once
// Reading and writing one UTF-8 sequence: the one copy of this code, which
// the text tools and the JSON reader and writer share. Inline, since the
// JSON reader calls it for every byte that is not ASCII.
#include <cstddef>
#include <cstdint>

namespace qm {

// Decodes one UTF-8 sequence at `p` (before `end`, which is past `p`): the
// code point and its length, or -1 with length 1 for an ill-formed sequence
// (surrogates and overlong forms included), so each bad byte counts alone.
inline int32_t utf8At(const char* p, const char* end, size_t& len) {
    len = 1;
    auto b = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return c;
    size_t need;
    int32_t cp;
    int32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return -1;
    }
    if (static_cast<size_t>(end - p) <= need) return -1;
    for (size_t i = 1; i <= need; ++i) {
        if ((b(i) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    len = need + 1;
    return cp;
}

// The longest UTF-8 encoding of one code point.
inline constexpr size_t kMaxUtf8Bytes = 4;

// Writes the UTF-8 encoding of `cp` (at most kMaxUtf8Bytes) at `w`; returns the end.
inline char* putUtf8(char* w, uint32_t cp) {
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

}  // namespace qm
