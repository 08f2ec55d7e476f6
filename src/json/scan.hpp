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

// The escapes of one letter after a backslash: the letter, and the
// character it stands for. The reader decodes them all; the writer writes
// every one but "\/" ("/" needs no escape).
inline constexpr char kShortEscapes[][2] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                            {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};

// The character that "\\`letter`" stands for, or 0 for no such escape.
inline char unescapeLetter(char letter) {
    for (const auto& e : kShortEscapes)
        if (e[0] == letter) return e[1];
    return 0;
}

// The letter that escapes `c` after a backslash, or 0 when `c` has none
// (it is then written as \u00XX).
inline char escapeLetter(char c) {
    if (c == '/') return 0;
    for (const auto& e : kShortEscapes)
        if (e[1] == c) return e[0];
    return 0;
}

}  // namespace qm::detail
