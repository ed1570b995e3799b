#include "gpt/Checksum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gptmend {

namespace {

constexpr auto Sliced = MakeSlicedCRCTables();

// Eight bytes per step: the register folds into the first four, and each of the eight bytes goes
// through the table of its distance from the end of the step.
std::uint32_t UpdateSliced(std::uint32_t crc, const std::uint8_t* p, std::size_t left) {
    for (; left >= 8; p += 8, left -= 8) {
        const std::uint32_t low = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                         std::uint32_t{p[3]} << 24);
        crc = Sliced[7][low & 0xFF] ^ Sliced[6][low >> 8 & 0xFF] ^ Sliced[5][low >> 16 & 0xFF] ^ Sliced[4][low >> 24] ^
              Sliced[3][p[4]] ^ Sliced[2][p[5]] ^ Sliced[1][p[6]] ^ Sliced[0][p[7]];
    }
    for (; left > 0; ++p, --left) crc = CRCTable[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
#define GPTMEND_FOLDING __attribute__((target("pclmul,sse4.1")))

GPTMEND_FOLDING inline __m128i Load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// lane carried forward over the distance of by, added to the lane found there.
GPTMEND_FOLDING inline __m128i Fold(__m128i lane, __m128i by, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, by, 0x00), _mm_clmulepi64_si128(lane, by, 0x11)), next);
}

// Folding by carry-less multiplication (PCLMULQDQ), about ten times the table's speed. The register
// goes into the first 16 bytes; four 16-byte lanes are carried forward 64 bytes at a time, multiplied
// by x^(512±32) mod P, then folded into one lane (x^(128±32) mod P), which is reduced to 64 bits
// (x^64 mod P) and to the 32-bit register by Barrett reduction (P and x^64 / P). The constants are
// bit-reflected and shifted one place, as the reflected product needs. size: a multiple of 16, at
// least 64.
GPTMEND_FOLDING std::uint32_t UpdateFolded(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
    const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i by64 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i a = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i b = Load(p + 16), c = Load(p + 32), d = Load(p + 48);
    for (p += 64, size -= 64; size >= 64; p += 64, size -= 64) {
        a = Fold(a, by512, Load(p));
        b = Fold(b, by512, Load(p + 16));
        c = Fold(c, by512, Load(p + 32));
        d = Fold(d, by512, Load(p + 48));
    }
    a = Fold(Fold(Fold(a, by128, b), by128, c), by128, d);
    for (; size >= 16; p += 16, size -= 16) a = Fold(a, by128, Load(p));

    // 128 bits to 64, then to 32 with x^64 mod P.
    a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, by128, 0x10));
    a = _mm_xor_si128(_mm_srli_si128(a, 4), _mm_clmulepi64_si128(_mm_and_si128(a, low32), by64, 0x00));
    // Barrett: the quotient by x^64 / P, its product with P taken away.
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10), low32);
    a = _mm_xor_si128(a, _mm_clmulepi64_si128(q, barrett, 0x00));
    return static_cast<std::uint32_t>(_mm_extract_epi32(a, 1));
}

bool CanFold() {
    static const bool can = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return can;
}
#endif

}  // namespace

std::uint32_t UpdateCRC32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
#if defined(__x86_64__)
    if (left >= 64 && CanFold()) {
        const std::size_t folded = left & ~std::size_t{15};
        crc = UpdateFolded(crc, p, folded);
        p += folded;
        left -= folded;
    }
#endif
    return UpdateSliced(crc, p, left);
}

std::uint32_t CalcCRC32(std::span<const std::uint8_t> bytes) { return ~UpdateCRC32(0xFFFFFFFFu, bytes); }

}  // namespace gptmend
