#include "gpt/Checksum.h"

namespace gptmend {

namespace {

constexpr auto Sliced = MakeSlicedCRCTables();

}  // namespace

std::uint32_t UpdateCRC32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    // Eight bytes per step: the register folds into the first four, and each of the eight bytes goes
    // through the table of its distance from the end of the step.
    for (; left >= 8; p += 8, left -= 8) {
        const std::uint32_t low = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                         std::uint32_t{p[3]} << 24);
        crc = Sliced[7][low & 0xFF] ^ Sliced[6][low >> 8 & 0xFF] ^ Sliced[5][low >> 16 & 0xFF] ^ Sliced[4][low >> 24] ^
              Sliced[3][p[4]] ^ Sliced[2][p[5]] ^ Sliced[1][p[6]] ^ Sliced[0][p[7]];
    }
    for (; left > 0; ++p, --left) crc = CRCTable[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t CalcCRC32(std::span<const std::uint8_t> bytes) { return ~UpdateCRC32(0xFFFFFFFFu, bytes); }

}  // namespace gptmend
