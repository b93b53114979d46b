#pragma once

// The bytes that end a line or a field of the account file, found 64 at a
// time: the load and the listing look through every byte of the file once
// this way, instead of searching each line for its end and again for its
// colons.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bits set where a line end, a ':' or a NUL is, bit 0 for the first byte.
struct stop_masks {
    std::uint64_t line_ends = 0;
    std::uint64_t colons = 0;
    std::uint64_t nuls = 0;
};

// The stops of the `size` bytes at `at` (at most 64; only those are read).
inline stop_masks find_stops(const char *at, std::size_t size)
{
    stop_masks stops;
#if defined(__SSE2__)
    if (size == 64) {
        const __m128i newline = _mm_set1_epi8('\n');
        const __m128i colon = _mm_set1_epi8(':');
        const __m128i zero = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * i));
            auto bits = [&bytes, i](__m128i byte) {
                return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, byte)))}
                       << (16 * i);
            };
            stops.line_ends |= bits(newline);
            stops.colons |= bits(colon);
            stops.nuls |= bits(zero);
        }
        return stops;
    }
#endif
    for (std::size_t i = 0; i < size; ++i) {
        std::uint64_t bit = std::uint64_t{1} << i;
        if (at[i] == '\n')
            stops.line_ends |= bit;
        else if (at[i] == ':')
            stops.colons |= bit;
        else if (at[i] == '\0')
            stops.nuls |= bit;
    }
    return stops;
}
