#pragma once
// Recognising a filesystem from the first bytes of a partition, and reading its size from its own
// superblock: one small descriptor per filesystem in one table, so that adding a filesystem is adding
// a row. Every field is read through load helpers of the format's own byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace gptmend {

// How many bytes from a partition's start the recognisers need (btrfs keeps its superblock at 64 KiB).
inline constexpr std::size_t SuperblockWindow = 0x10000 + 4096;

struct Superblock {
    std::string type;             // "ntfs", "vfat", "exfat", "ext4", "xfs", "btrfs", "swap", "crypto_LUKS"
    std::uint64_t sizeBytes = 0;  // from the superblock; 0 when the format does not record it (LUKS)
    std::string label;            // from the superblock where it holds one; may be refined by libblkid
};

// Recognises the filesystem whose first bytes are window (SuperblockWindow bytes, or fewer at the end
// of a disk) and reads its size. Returns nothing for bytes that are no known filesystem, or whose
// size fields make no sense.
std::optional<Superblock> RecogniseSuperblock(std::span<const std::uint8_t> window);

}  // namespace gptmend
