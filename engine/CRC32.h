#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Thread.h"
#include "WorkerSink.h"

namespace gptmend {

// Returns the lookup table of the reflected CRC-32 (polynomial 0xEDB88320): entry n is n put through
// eight shift steps.
constexpr std::array<std::uint32_t, 256> MakeCRCTable() {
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

// Returns the CRC-32 (ISO-HDLC, as GPT uses it) of bytes.
std::uint32_t CalcCRC32(std::span<const std::uint8_t> bytes);

// The checksum repair: computes the entry-array CRC and the header CRC of the FixImage at FilePath
// and stores both into it. Reports through AppendLog alone, with bare lines.
class TCRC : public TThread {
public:
    TCRC(std::shared_ptr<WorkerSink> sink, std::string filePath);
    void Execute() override;

    const std::string FilePath;

private:
    std::shared_ptr<WorkerSink> sink_;
};

}  // namespace gptmend
