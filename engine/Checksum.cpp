/*
 * Computes a CRC-32 byte by byte through CRCTable; an empty span gives 0.
 */
#include "Checksum.h"

namespace gptmend {

std::uint32_t CalcCRC32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) crc = CRCTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace gptmend
