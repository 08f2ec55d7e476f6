#pragma once
// Finding the next byte of a JSON text that needs a closer look, sixteen
// bytes at a time where the processor allows.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::detail {

// The first byte at or after `p` that is a quotation mark, a backslash, a
// control character or not ASCII (reading); with `forWriter` also "<", ">",
// "&" and DEL, which the writer escapes. `end` when there is none.
template <bool forWriter>
inline const char* scanText(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed comparison: bytes 0x80-0xFF are negative, so "< 0x20" also
        // catches every byte that is not ASCII.
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
        if constexpr (forWriter) {
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
        }
        int mask = _mm_movemask_epi8(m);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        if (forWriter && (c == '<' || c == '>' || c == '&' || c == 0x7F)) return p;
    }
    return p;
}

}  // namespace qm::detail

namespace qm::detail {

// Decodes one UTF-8 sequence at `p` (before `end`): the code point and its
// length, or -1 with length 1 for an ill-formed sequence (surrogates and
// overlong forms included), so each bad byte counts alone.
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
    } else return -1;
    if (static_cast<size_t>(end - p) <= need) return -1;
    for (size_t i = 1; i <= need; ++i) {
        if ((b(i) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    len = need + 1;
    return cp;
}

// Writes the UTF-8 encoding of `cp` at `w`; returns the end.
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

}  // namespace qm::detail
