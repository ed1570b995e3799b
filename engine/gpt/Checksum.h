#pragma once
// The CRC-32 of the GPT (CRC-32/ISO-HDLC, as IEEE 802.3 and UEFI use it): a pure function over bytes
// and its table. Everything that needs a checksum includes this header alone; the checksum repair
// worker (TCRC) lives in CRC32.h.

#include <array>
#include <cstdint>
#include <span>

namespace gptmend {

// Returns the lookup table of the reflected CRC-32 (polynomial 0xEDB88320): entry n is n put through
// eight shift steps.
consteval std::array<std::uint32_t, 256> MakeCRCTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t value = n;
        for (int step = 0; step < 8; ++step) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[n] = value;
    }
    return table;
}

// Built at compile time; never changes.
inline constexpr std::array<std::uint32_t, 256> CRCTable = MakeCRCTable();

// The tables of the eight-bytes-at-a-time update: row 0 is CRCTable, row k a byte followed by k zero
// bytes.
consteval std::array<std::array<std::uint32_t, 256>, 8> MakeSlicedCRCTables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    tables[0] = MakeCRCTable();
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t n = 0; n < 256; ++n)
            tables[k][n] = tables[0][tables[k - 1][n] & 0xFF] ^ (tables[k - 1][n] >> 8);
    return tables;
}

// Returns the CRC-32 of bytes. Safe to call from any thread.
std::uint32_t CalcCRC32(std::span<const std::uint8_t> bytes);

// The running register of a CRC-32 over bytes that come in pieces: start from 0xFFFFFFFF, feed each
// piece in order, and the checksum is the register inverted. 64 bytes a step by carry-less
// multiplication where the processor has it, else eight bytes a step through the tables.
std::uint32_t UpdateCRC32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace gptmend
